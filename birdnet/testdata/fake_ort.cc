// A stand-in for the ONNX Runtime library, for tests only. It exports OrtGetApiBase and hands out a
// copy of the real runtime's table in which the provider calls are replaced by recorders (so the
// TensorRT and CUDA paths run without a GPU) and a few others record their arguments before they
// forward. Tests reach the controls below by opening this library themselves before the session
// does: both then share one instance.
//
// Thread-safety: the log and the controls are guarded by one mutex.
#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex mu;
std::string log_text;
int mode = 0;  // 0: forward; 1: OrtGetApiBase returns NULL; 2: GetApi returns NULL
std::string fail_call;
int fail_skip = 0;

const OrtApiBase* real_base = nullptr;
const OrtApi* real = nullptr;
OrtApi table;

void record(const std::string& line) {
  std::lock_guard lock(mu);
  log_text += line;
  log_text += '\n';
}

std::string ptr(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// A failure with white space around its message, when call is the one chosen to fail.
OrtStatus* injected(const char* call) {
  std::lock_guard lock(mu);
  if (fail_call != call) return nullptr;
  if (fail_skip-- > 0) return nullptr;
  fail_call.clear();
  return real->CreateStatus(ORT_FAIL, (std::string(" \t") + call + " refused\n").c_str());
}

std::string pairs(const char* const* keys, const char* const* values, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += std::string(" ") + keys[i] + "=" + values[i];
  return s;
}

struct FakeOptions {
  int kind;
};

OrtStatus* ORT_API_CALL CreateTensorRT(OrtTensorRTProviderOptionsV2** out) noexcept {
  record("CreateTensorRTProviderOptions");
  if (OrtStatus* st = injected("CreateTensorRTProviderOptions")) return st;
  *out = reinterpret_cast<OrtTensorRTProviderOptionsV2*>(new FakeOptions{1});
  return nullptr;
}
OrtStatus* ORT_API_CALL UpdateTensorRT(OrtTensorRTProviderOptionsV2* o, const char* const* keys,
                                       const char* const* values, size_t n) noexcept {
  record("UpdateTensorRTProviderOptions " + ptr(o) + pairs(keys, values, n));
  return injected("UpdateTensorRTProviderOptions");
}
OrtStatus* ORT_API_CALL AppendTensorRT(OrtSessionOptions* so, const OrtTensorRTProviderOptionsV2* o) noexcept {
  record("SessionOptionsAppendExecutionProvider_TensorRT_V2 " + ptr(so) + " " + ptr(o));
  return injected("SessionOptionsAppendExecutionProvider_TensorRT_V2");
}
void ORT_API_CALL ReleaseTensorRT(OrtTensorRTProviderOptionsV2* o) noexcept {
  record("ReleaseTensorRTProviderOptions " + ptr(o));
  delete reinterpret_cast<FakeOptions*>(o);
}

OrtStatus* ORT_API_CALL CreateCUDA(OrtCUDAProviderOptionsV2** out) noexcept {
  record("CreateCUDAProviderOptions");
  if (OrtStatus* st = injected("CreateCUDAProviderOptions")) return st;
  *out = reinterpret_cast<OrtCUDAProviderOptionsV2*>(new FakeOptions{2});
  return nullptr;
}
OrtStatus* ORT_API_CALL UpdateCUDA(OrtCUDAProviderOptionsV2* o, const char* const* keys, const char* const* values,
                                   size_t n) noexcept {
  record("UpdateCUDAProviderOptions " + ptr(o) + pairs(keys, values, n));
  return injected("UpdateCUDAProviderOptions");
}
OrtStatus* ORT_API_CALL AppendCUDA(OrtSessionOptions* so, const OrtCUDAProviderOptionsV2* o) noexcept {
  record("SessionOptionsAppendExecutionProvider_CUDA_V2 " + ptr(so) + " " + ptr(o));
  return injected("SessionOptionsAppendExecutionProvider_CUDA_V2");
}
void ORT_API_CALL ReleaseCUDA(OrtCUDAProviderOptionsV2* o) noexcept {
  record("ReleaseCUDAProviderOptions " + ptr(o));
  delete reinterpret_cast<FakeOptions*>(o);
}

OrtStatus* ORT_API_CALL CreateSessionOptions(OrtSessionOptions** out) noexcept {
  if (OrtStatus* st = injected("CreateSessionOptions")) {
    record("CreateSessionOptions failed");
    return st;
  }
  OrtStatus* st = real->CreateSessionOptions(out);
  record("CreateSessionOptions " + ptr(st ? nullptr : *out));
  return st;
}
void ORT_API_CALL ReleaseSessionOptions(OrtSessionOptions* so) noexcept {
  record("ReleaseSessionOptions " + ptr(so));
  real->ReleaseSessionOptions(so);
}

OrtStatus* ORT_API_CALL CreateTensor(const OrtMemoryInfo* info, void* data, size_t bytes, const int64_t* shape,
                                     size_t dims, ONNXTensorElementDataType type, OrtValue** out) noexcept {
  std::string line = "CreateTensorWithDataAsOrtValue " + ptr(data) + " " + std::to_string(bytes) + " [";
  for (size_t i = 0; i < dims; ++i) {
    if (i) line += ' ';
    line += std::to_string(shape[i]);
  }
  line += "]";
  if (OrtStatus* st = injected("CreateTensorWithDataAsOrtValue")) {
    record(line + " failed");
    return st;
  }
  OrtStatus* st = real->CreateTensorWithDataAsOrtValue(info, data, bytes, shape, dims, type, out);
  record(line + " " + ptr(st ? nullptr : *out));
  return st;
}
void ORT_API_CALL ReleaseValue(OrtValue* v) noexcept {
  record("ReleaseValue " + ptr(v));
  real->ReleaseValue(v);
}

OrtStatus* ORT_API_CALL Run(OrtSession* s, const OrtRunOptions* ro, const char* const* in_names,
                            const OrtValue* const* in, size_t n_in, const char* const* out_names, size_t n_out,
                            OrtValue** out) noexcept {
  record("Run");
  if (OrtStatus* st = injected("Run")) return st;
  return real->Run(s, ro, in_names, in, n_in, out_names, n_out, out);
}

void ORT_API_CALL ReleaseStatus(OrtStatus* st) noexcept {
  record("ReleaseStatus");
  real->ReleaseStatus(st);
}

const OrtApi* ORT_API_CALL GetApi(uint32_t version) noexcept {
  {
    std::lock_guard lock(mu);
    if (mode == 2) return nullptr;
  }
  real = real_base->GetApi(version);
  if (!real) return nullptr;
  table = *real;
  table.CreateTensorRTProviderOptions = CreateTensorRT;
  table.UpdateTensorRTProviderOptions = UpdateTensorRT;
  table.SessionOptionsAppendExecutionProvider_TensorRT_V2 = AppendTensorRT;
  table.ReleaseTensorRTProviderOptions = ReleaseTensorRT;
  table.CreateCUDAProviderOptions = CreateCUDA;
  table.UpdateCUDAProviderOptions = UpdateCUDA;
  table.SessionOptionsAppendExecutionProvider_CUDA_V2 = AppendCUDA;
  table.ReleaseCUDAProviderOptions = ReleaseCUDA;
  table.CreateSessionOptions = CreateSessionOptions;
  table.ReleaseSessionOptions = ReleaseSessionOptions;
  table.CreateTensorWithDataAsOrtValue = CreateTensor;
  table.ReleaseValue = ReleaseValue;
  table.ReleaseStatus = ReleaseStatus;
  table.Run = Run;
  record("GetApi " + std::to_string(version));
  return &table;
}

const char* ORT_API_CALL GetVersionString() noexcept { return real_base->GetVersionString(); }

OrtApiBase base = {GetApi, GetVersionString};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase() noexcept {
  {
    std::lock_guard lock(mu);
    if (mode == 1) return nullptr;
  }
  if (!real_base) {
    // Kept open for the life of the process.
    void* h = dlopen(RUVA_REAL_ORT, RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "fake_ort: %s\n", dlerror());
      std::abort();
    }
    auto get = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(h, "OrtGetApiBase"));
    real_base = get();
  }
  return &base;
}

// 0: forward to the real runtime; 1: OrtGetApiBase returns NULL; 2: GetApi returns NULL.
__attribute__((visibility("default"))) void FakeOrtSetMode(int m) {
  std::lock_guard lock(mu);
  mode = m;
}

// The next call of the named member after `skip` successful ones fails with a message padded by
// white space.
__attribute__((visibility("default"))) void FakeOrtFail(const char* call, int skip) {
  std::lock_guard lock(mu);
  fail_call = call;
  fail_skip = skip;
}

// The calls recorded so far, one per line.
__attribute__((visibility("default"))) const char* FakeOrtLog() {
  std::lock_guard lock(mu);
  static std::string copy;
  copy = log_text;
  return copy.c_str();
}

__attribute__((visibility("default"))) void FakeOrtClear() {
  std::lock_guard lock(mu);
  log_text.clear();
}

}  // extern "C"
