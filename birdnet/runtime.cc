#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>

#include <memory>

#include "birdnet/ort.h"
#include "birdnet/trim.h"

namespace ruva::birdnet::ort {

namespace {

struct LibClose {
  void operator()(void* h) const { ::dlclose(h); }
};

template <typename T>
struct Release {
  void (*fn)(T*) = nullptr;
  void operator()(T* p) const {
    if (p) fn(p);
  }
};

// The process-wide runtime. Members are released in reverse order: the memory description, the
// environment, then the library.
struct Runtime {
  std::string path;
  std::unique_ptr<void, LibClose> lib;
  Api api;
  std::unique_ptr<OrtEnv, Release<OrtEnv>> env;
  std::unique_ptr<OrtMemoryInfo, Release<OrtMemoryInfo>> mem;
};

// Never destroyed at exit: a runtime still loaded then stays so, since releasing it after the
// library's own static objects are gone would call into a dismantled runtime.
Runtime* g_runtime = nullptr;

std::string messageOf(const Api& a, OrtStatus* st) {
  const char* m = a.GetErrorMessage(st);
  std::string out(TrimSpace(m ? m : ""));
  a.ReleaseStatus(st);
  return out;
}

std::string dlError() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

// Loads the library and fetches the table of version 22.
Status loadLibrary(Runtime& rt) {
  // Unless told otherwise before it loads, the runtime leaves a log in /tmp and a device id and a
  // usage database below $HOME, and can send them out. A value the user set stands.
  if (::setenv("ORT_DISABLE_TELEMETRY", "1", 0) != 0)
    return Unexpected("setenv ORT_DISABLE_TELEMETRY: {}", ErrnoError(errno).message());
  void* h = ::dlopen(rt.path.c_str(), RTLD_LAZY);
  if (!h) return Unexpected("Error loading ONNX shared library \"{}\": {}", rt.path, dlError());
  std::unique_ptr<void, LibClose> lib(h);

  using GetBase = const OrtApiBase* (*)();
  void* sym = ::dlsym(h, "OrtGetApiBase");
  if (!sym) return Unexpected("Error looking up OrtGetApiBase in \"{}\": {}", rt.path, dlError());
  const OrtApiBase* base = reinterpret_cast<GetBase>(sym)();
  if (!base) return Unexpected("Error setting ORT API base: {}", 1);
  const OrtApi* table = base->GetApi(kApiVersion);
  if (!table) return Unexpected("Error setting ORT API base: {}", 2);

#define RUVA_ORT_COPY(name) rt.api.name = table->name;
  RUVA_ORT_CALLS(RUVA_ORT_COPY)
#undef RUVA_ORT_COPY
  rt.lib = std::move(lib);
  return Ok();
}

}  // namespace

const Api& api() { return g_runtime->api; }
const OrtMemoryInfo* cpuMemory() { return g_runtime->mem.get(); }
const OrtEnv* env() { return g_runtime->env.get(); }

std::string Message(OrtStatus* st) { return messageOf(api(), st); }

Status Init(const std::string& lib) {
  if (g_runtime) return Unexpected("The onnxruntime has already been initialized");
  auto rt = std::make_unique<Runtime>();
  rt->path = lib.empty() ? "onnxruntime.so" : lib;
  if (auto st = loadLibrary(*rt); !st) return Unexpected("Platform-specific initialization failed: {}", st.error());

  const Api& a = rt->api;
  OrtEnv* env = nullptr;
  if (OrtStatus* st = a.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "ruva", &env))
    return Unexpected("Error creating ORT environment: {}", Error(messageOf(a, st)));
  rt->env = {env, {a.ReleaseEnv}};

  OrtMemoryInfo* mem = nullptr;
  if (OrtStatus* st = a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem))
    return Unexpected("Error creating ORT memory info: {}", Error(messageOf(a, st)));
  rt->mem = {mem, {a.ReleaseMemoryInfo}};

  g_runtime = rt.release();
  return Ok();
}

void Teardown() {
  delete g_runtime;
  g_runtime = nullptr;
}

}  // namespace ruva::birdnet::ort
