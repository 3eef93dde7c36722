/*
 * Open builds a State in dependency order: library, API table, environment, session, then three
 * tensors over fixed buffers. A failed step returns early and leaves ~State to release whatever
 * exists by then. Run passes the same tensors to the session on every call, so each call
 * overwrites the results of the one before.
 */
#include "birdnet/testdata/bare_session.h"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace ruva::birdnet {

struct BareSession::State {
  void* lib = nullptr;
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* mem = nullptr;
  OrtSession* sess = nullptr;
  std::vector<float> predictions, embeddings;
  std::array<OrtValue*, 3> values{};  // input, predictions, embeddings

  // Null fields mark steps that Open did not reach. The library is closed last because the API
  // table and the release functions live in it. The vectors outlive this body, so the output
  // tensors go before their buffers.
  ~State() {
    if (api) {
      for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (*it) api->ReleaseValue(*it);
      if (sess) api->ReleaseSession(sess);
      if (mem) api->ReleaseMemoryInfo(mem);
      if (env) api->ReleaseEnv(env);
    }
    if (lib) ::dlclose(lib);
  }
  // A null status means success. The message belongs to the status, so the Error is built before
  // the status is released.
  Status check(OrtStatus* st) {
    if (!st) return Ok();
    Error e(api->GetErrorMessage(st));
    api->ReleaseStatus(st);
    return Unexpected(e);
  }
  // The tensor borrows data rather than copying it, so the buffer must stay in place until the
  // value is released. The length is in bytes: 1 row of 160000 floats gives 640000.
  Status tensor(float* data, int64_t rows, int64_t cols, OrtValue** out) {
    const std::array<int64_t, 2> shape = {rows, cols};
    return check(api->CreateTensorWithDataAsOrtValue(mem, data, static_cast<size_t>(rows * cols) * sizeof(float),
                                                     shape.data(), shape.size(),
                                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, out));
  }
};

BareSession::BareSession(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here because unique_ptr needs the complete State to delete it.
BareSession::~BareSession() = default;

Result<std::unique_ptr<BareSession>> BareSession::Open(const std::string& lib, const std::string& model,
                                                       std::span<float> samples, int64_t batch, int64_t classes) {
  auto s = std::make_unique<State>();
  // As the program does: no telemetry files or uploads, and the same runtime set-up to compare with.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  s->lib = ::dlopen(lib.c_str(), RTLD_LAZY);
  if (!s->lib) return Unexpected("{}", ::dlerror());
  auto get = reinterpret_cast<const OrtApiBase* (*)()>(::dlsym(s->lib, "OrtGetApiBase"));
  if (!get) return Unexpected("{}", ::dlerror());
  s->api = get()->GetApi(22);
  if (!s->api) return Unexpected("no API version 22");
  const OrtApi& a = *s->api;
  // The environment is a process-wide singleton: this shares the one NewSession made.
  if (auto st = s->check(a.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "bare", &s->env)); !st) return Unexpected(st.error());
  if (auto st = s->check(a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &s->mem)); !st)
    return Unexpected(st.error());
  OrtSessionOptions* opts = nullptr;
  if (auto st = s->check(a.CreateSessionOptions(&opts)); !st) return Unexpected(st.error());
  auto made = s->check(a.CreateSession(s->env, model.c_str(), opts, &s->sess));
  // Released before the result is tested, so that both outcomes free the options.
  a.ReleaseSessionOptions(opts);
  if (!made) return Unexpected(made.error());

  // A batch of 2 needs 320000 samples; a longer span passes, and only its front is used.
  if (samples.size() < static_cast<size_t>(batch * 160000)) return Unexpected("samples shorter than the batch");
  // Both vectors get their final size before the tensors take their addresses; resizing one later
  // could leave its tensor dangling.
  s->predictions.assign(static_cast<size_t>(batch * classes), 0.0f);
  s->embeddings.assign(static_cast<size_t>(batch * 1280), 0.0f);
  if (auto st = s->tensor(samples.data(), batch, 160000, &s->values[0]); !st) return Unexpected(st.error());
  if (auto st = s->tensor(s->predictions.data(), batch, classes, &s->values[1]); !st) return Unexpected(st.error());
  if (auto st = s->tensor(s->embeddings.data(), batch, 1280, &s->values[2]); !st) return Unexpected(st.error());
  // Only the pointer to State moves, so the buffer addresses held by the tensors stay valid.
  return std::unique_ptr<BareSession>(new BareSession(std::move(s)));
}

Status BareSession::Run() {
  const std::array inNames = {"input"};
  const std::array outNames = {"predictions", "embeddings"};
  const std::array<const OrtValue*, 1> inputs = {s_->values[0]};
  // Non-null entries make the runtime write into these tensors instead of allocating its own. The
  // array holds copies of the pointers; State keeps ownership.
  std::array<OrtValue*, 2> outputs = {s_->values[1], s_->values[2]};
  return s_->check(s_->api->Run(s_->sess, nullptr, inNames.data(), inputs.data(), inputs.size(), outNames.data(),
                                outNames.size(), outputs.data()));
}

}  // namespace ruva::birdnet
