/*
 * Opens an ONNX model through the process-wide runtime and runs batches of float samples on it.
 * NewSession initialises that runtime, attaches TensorRT and then CUDA when asked, and hands the
 * created OrtSession to a Session. Run lays tensors over the caller's samples and over two output
 * buffers of its own, then returns copies of the filled rows. Since the runtime is shared and
 * refuses a second initialisation, Destroy releases the session first and then tears the runtime
 * down, after which a new session can be opened.
 */
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "birdnet/birdnet.h"
#include "birdnet/ort.h"

namespace ruva::birdnet {

namespace {

constexpr int64_t kWindowSamples = 160000;
constexpr int64_t kEmbeddingDim = 1280;

// ort::Message releases st once it has copied the text, so the status must not be used after this
// call.
Error runtimeError(OrtStatus* st) { return Error(ort::Message(st)); }

// Creates path and its missing parents with mode perm; an existing directory is accepted.
Status mkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Unexpected("mkdir {}: {}", path, ErrnoError(ENOTDIR).message());
  }
  // Finds where the last component starts, past trailing slashes: "a/b/" gives i = 3 and j = 2, so
  // the parent is "a". For "/a" j is 1 and for "a" it is 0, and no parent is made.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1)
    if (auto up = mkdirAll(path.substr(0, j - 1), perm); !up) return up;
  if (::mkdir(path.c_str(), perm) != 0) {
    // errno is saved before lstat can overwrite it. A directory found here may have been made by
    // another process since the stat above, which counts as success.
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Unexpected("mkdir {}: {}", path, ErrnoError(err).message());
  }
  return Ok();
}

// The environment variable and the cache directory come before any provider call, so they remain
// even when the provider is refused. trt frees the options object on success and failure alike.
Status appendTensorRT(OrtSessionOptions* opts, const SessionConfig& cfg) {
  // TensorRT must not pick TF32 maths on its own; set before any provider or model exists.
  if (::setenv("NVIDIA_TF32_OVERRIDE", "0", 1) != 0)
    return Unexpected("setenv NVIDIA_TF32_OVERRIDE: {}", ErrnoError(errno).message());
  if (auto st = mkdirAll(cfg.TRTCache, 0755); !st) return st;

  OrtTensorRTProviderOptionsV2* raw = nullptr;
  if (OrtStatus* st = ort::api().CreateTensorRTProviderOptions(&raw)) return Unexpected(runtimeError(st));
  ort::TensorRTOptionsPtr trt(raw);

  // One engine for exactly the full batch: the packer always runs full batches.
  const std::string shape = fmt::format("input:{}x{}", std::max<int64_t>(1, cfg.Batch), kWindowSamples);
  // keys and values pair up by position, so both lists must change together. A Batch of 64 gives
  // the shape "input:64x160000"; 0 or less is raised to 1.
  const std::array keys = {"device_id",
                           "trt_fp16_enable",
                           "trt_engine_cache_enable",
                           "trt_timing_cache_enable",
                           "trt_engine_cache_path",
                           "trt_timing_cache_path",
                           "trt_profile_min_shapes",
                           "trt_profile_opt_shapes",
                           "trt_profile_max_shapes"};
  // These pointers borrow from cfg and shape, which must stay unchanged until the update call
  // below has read them.
  const std::array values = {"0",
                             "0",
                             "1",
                             "1",
                             cfg.TRTCache.c_str(),
                             cfg.TRTCache.c_str(),
                             shape.c_str(),
                             shape.c_str(),
                             shape.c_str()};
  static_assert(keys.size() == values.size());
  if (OrtStatus* st = ort::api().UpdateTensorRTProviderOptions(trt.get(), keys.data(), values.data(), keys.size()))
    return Unexpected(runtimeError(st));
  if (OrtStatus* st = ort::api().SessionOptionsAppendExecutionProvider_TensorRT_V2(opts, trt.get()))
    return Unexpected(runtimeError(st));
  return Ok();
}

Status appendCUDA(OrtSessionOptions* opts) {
  OrtCUDAProviderOptionsV2* raw = nullptr;
  if (OrtStatus* st = ort::api().CreateCUDAProviderOptions(&raw)) return Unexpected(runtimeError(st));
  ort::CUDAOptionsPtr cuda(raw);

  const std::array keys = {"device_id"};
  const std::array values = {"0"};
  if (OrtStatus* st = ort::api().UpdateCUDAProviderOptions(cuda.get(), keys.data(), values.data(), keys.size()))
    return Unexpected(runtimeError(st));
  if (OrtStatus* st = ort::api().SessionOptionsAppendExecutionProvider_CUDA_V2(opts, cuda.get()))
    return Unexpected(runtimeError(st));
  return Ok();
}

// Makes a float tensor of shape [rows, cols] over data, which the runtime then reads and writes in
// place.
Status makeTensor(float* data, int64_t rows, int64_t cols, ort::ValuePtr& out) {
  const std::array<int64_t, 2> shape = {rows, cols};
  OrtValue* v = nullptr;
  // The length is in bytes: 3 rows of 160000 give 1920000. The tensor does not own data, so the
  // buffer must outlive it and must not be reallocated.
  if (OrtStatus* st = ort::api().CreateTensorWithDataAsOrtValue(
          ort::cpuMemory(), data, static_cast<size_t>(rows * cols) * sizeof(float), shape.data(), shape.size(),
          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v))
    return Unexpected("ORT API error creating tensor: {}", ort::Message(st));
  out.reset(v);
  return Ok();
}

}  // namespace

void Session::SessionRelease::operator()(OrtSession* s) const {
  if (s) ort::api().ReleaseSession(s);
}

Session::Session(Key, OrtSession* s, int64_t classes) : sess(s), nClasses(classes) {}

Session::~Session() { Destroy(); }

void Session::Destroy() {
  // Makes the destructor's call after an explicit Destroy a no-op; a second Teardown could
  // otherwise take down a runtime that a later session started.
  if (destroyed) return;
  destroyed = true;
  // Must precede Teardown, which deletes the function table the deleter calls through and unloads
  // the library.
  sess.reset();
  ort::Teardown();
}

// samples holds batch rows, of which the first n count. The network runs on the full batch and the
// remaining rows are dropped from the result; n = 0 still runs and gives empty outputs.
Result<Output> Session::Run(std::span<const float> samples, int64_t n, int64_t batch) {
  if (destroyed) return Unexpected("run on a destroyed session");
  if (nClasses < 0) return Unexpected("invalid class count {}", nClasses);
  // Bounds that keep every element and byte count within the range of int64_t.
  const int64_t widest = std::max({kWindowSamples, kEmbeddingDim, nClasses});
  // The 4 is the size of a float in bytes. With widest at 160000 the largest batch accepted is
  // 14411518807585.
  if (batch < 1 || batch > std::numeric_limits<int64_t>::max() / 4 / widest || n < 0 || n > batch)
    return Unexpected("invalid batch: {} filled rows of {}", n, batch);
  const int64_t need = batch * kWindowSamples;
  if (samples.size() < static_cast<size_t>(need))
    return Unexpected("The tensor's shape ([{} {}]) requires {} elements, but only {} were provided", batch,
                      kWindowSamples, need, samples.size());

  // The buffers outlive the tensors over them; the tensors go in reverse order of their making.
  std::vector<float> predictions, embeddings;
  ort::ValuePtr input, predTensor, embTensor;
  // The runtime only reads an input tensor, so the caller's const buffer is never written.
  if (auto st = makeTensor(const_cast<float*>(samples.data()), batch, kWindowSamples, input); !st)
    return Unexpected(st.error());
  predictions.assign(static_cast<size_t>(batch * nClasses), 0.0f);
  if (auto st = makeTensor(predictions.data(), batch, nClasses, predTensor); !st) return Unexpected(st.error());
  embeddings.assign(static_cast<size_t>(batch * kEmbeddingDim), 0.0f);
  if (auto st = makeTensor(embeddings.data(), batch, kEmbeddingDim, embTensor); !st) return Unexpected(st.error());

  const std::array inNames = {"input"};
  const std::array outNames = {"predictions", "embeddings"};
  const std::array<const OrtValue*, 1> inputs = {input.get()};
  std::array<OrtValue*, 2> outputs = {predTensor.get(), embTensor.get()};
  if (OrtStatus* st = ort::api().Run(sess.get(), nullptr, inNames.data(), inputs.data(), inputs.size(),
                                     outNames.data(), outNames.size(), outputs.data()))
    return Unexpected("Error running network: {}", runtimeError(st));

  Output out;
  out.predictions.assign(predictions.begin(), predictions.begin() + n * nClasses);
  out.embeddings.assign(embeddings.begin(), embeddings.begin() + n * kEmbeddingDim);
  return out;
}

Result<std::unique_ptr<Session>> NewSession(const SessionConfig& cfg, int64_t classes) {
  // Once this succeeds, a failure further down leaves the runtime initialised, so another
  // NewSession in this process is refused.
  if (auto st = ort::Init(cfg.Lib); !st) return Unexpected("onnxruntime ({}): {}", cfg.Lib, st.error());

  OrtSessionOptions* raw = nullptr;
  if (OrtStatus* st = ort::api().CreateSessionOptions(&raw)) return Unexpected(runtimeError(st));
  ort::SessionOptionsPtr opts(raw);

  // The order sets priority: the runtime offers work to providers in the order they were appended,
  // so TensorRT comes before CUDA.
  if (cfg.TRT)
    if (auto st = appendTensorRT(opts.get(), cfg); !st) return Unexpected(st.error());
  if (cfg.GPU)
    if (auto st = appendCUDA(opts.get()); !st) return Unexpected(st.error());

  OrtSession* s = nullptr;
  if (OrtStatus* st = ort::api().CreateSession(ort::env(), cfg.Model.c_str(), opts.get(), &s))
    return Unexpected("Error opening model file: {}", runtimeError(st));
  // classes is not compared with the model here; a mismatch shows up as an error from Run.
  return std::make_unique<Session>(Session::Key{}, s, classes);
}

}  // namespace ruva::birdnet
