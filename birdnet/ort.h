// Private to the birdnet package: the part of ONNX Runtime's C API that the model session calls,
// the process-wide runtime state, and owners for the runtime's handles.
//
// Thread-safety: the runtime state is written only by Init and Teardown (NewSession and Destroy on
// the main task); the table is read-only once initialised.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <memory>
#include <string>

#include "lib/error.h"

namespace ruva::birdnet::ort {

// Every member of the runtime's table that this package calls. The code sees only the Api copy
// below, so a call to a member that is not listed here does not compile.
#define RUVA_ORT_CALLS(X)                                                                        \
  X(GetErrorMessage)                                                                             \
  X(ReleaseStatus)                                                                               \
  X(CreateEnv)                                                                                   \
  X(ReleaseEnv)                                                                                  \
  X(CreateCpuMemoryInfo)                                                                         \
  X(ReleaseMemoryInfo)                                                                           \
  X(CreateSessionOptions)                                                                        \
  X(ReleaseSessionOptions)                                                                       \
  X(CreateSession)                                                                               \
  X(ReleaseSession)                                                                              \
  X(CreateTensorRTProviderOptions)                                                               \
  X(UpdateTensorRTProviderOptions)                                                               \
  X(SessionOptionsAppendExecutionProvider_TensorRT_V2)                                           \
  X(ReleaseTensorRTProviderOptions)                                                              \
  X(CreateCUDAProviderOptions)                                                                   \
  X(UpdateCUDAProviderOptions)                                                                   \
  X(SessionOptionsAppendExecutionProvider_CUDA_V2)                                               \
  X(ReleaseCUDAProviderOptions)                                                                  \
  X(CreateTensorWithDataAsOrtValue)                                                              \
  X(Run)                                                                                         \
  X(ReleaseValue)

// The table is requested as version 22, the oldest runtime we support. A newer header declares
// members past GetEpApi (the last one of version 22) that an older library's table does not have.
#define RUVA_ORT_CHECK(name)                                                \
  static_assert(offsetof(OrtApi, name) <= offsetof(OrtApi, GetEpApi), \
                "OrtApi::" #name " is not part of API version 22");
RUVA_ORT_CALLS(RUVA_ORT_CHECK)
#undef RUVA_ORT_CHECK

inline constexpr uint32_t kApiVersion = 22;

struct Api {
#define RUVA_ORT_MEMBER(name) decltype(OrtApi::name) name = nullptr;
  RUVA_ORT_CALLS(RUVA_ORT_MEMBER)
#undef RUVA_ORT_MEMBER
};

// The table of the initialised runtime. Only valid between a successful Init and Teardown.
const Api& api();
// The CPU memory description that every tensor uses.
const OrtMemoryInfo* cpuMemory();

// Initialises the runtime from the library at lib ("" for "onnxruntime.so"). The error is the
// unwrapped initialisation error; NewSession adds the "onnxruntime (%s): " prefix.
Status Init(const std::string& lib);
// Releases the memory description and the environment and unloads the library. Nothing to do when
// the runtime is not initialised.
void Teardown();
const OrtEnv* env();

// The runtime's message of a failed call, trimmed of white space at both ends; releases the status.
std::string Message(OrtStatus* st);

// Owners of the handles a session or a run makes, released through the initialised runtime.
#define RUVA_ORT_OWNER(Name, Type, Release)               \
  struct Name##Release {                                  \
    void operator()(Type* p) const {                      \
      if (p) api().Release(p);                            \
    }                                                     \
  };                                                      \
  using Name##Ptr = std::unique_ptr<Type, Name##Release>;
RUVA_ORT_OWNER(SessionOptions, OrtSessionOptions, ReleaseSessionOptions)
RUVA_ORT_OWNER(TensorRTOptions, OrtTensorRTProviderOptionsV2, ReleaseTensorRTProviderOptions)
RUVA_ORT_OWNER(CUDAOptions, OrtCUDAProviderOptionsV2, ReleaseCUDAProviderOptions)
RUVA_ORT_OWNER(Value, OrtValue, ReleaseValue)
#undef RUVA_ORT_OWNER

}  // namespace ruva::birdnet::ort
