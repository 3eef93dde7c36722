// The embedding pipeline: discovery, claims, parallel decoding, batch packing, the inference pump
// and the writer stage.
//
// Thread-safety: Run is called once, from one thread; it starts and owns its own tasks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "store/store.h"

namespace ruva::pipeline {

inline constexpr int64_t SampleRate = 32000;
inline constexpr int64_t WindowSamples = 160000;
inline constexpr int64_t HopSamples = 80000;
inline constexpr int64_t EmbeddingDim = 1280;
inline constexpr int64_t MaxFailedBatches = 50;

struct Options {
  int64_t Batch = 64;
  int64_t Workers = 0;
  double MinConf = 0.02;
  int64_t Limit = 0;
  bool NoDetections = false;
  int64_t FlushFiles = 25;  // at least 1
  std::string FFmpeg = "ffmpeg";
};

// What a model run returns: n rows of L confidences and n rows of 1280 embedding values.
struct Inference {
  std::vector<float> predictions;
  std::vector<float> embeddings;
};

// The model as the pipeline sees it. Called from one task at a time.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<Inference> Run(std::span<const float> samples, int64_t n, int64_t batch) = 0;
};

// The sorted file list of the given paths: files as given, WAV files found below directories.
Result<std::vector<std::string>> FindWavs(const std::vector<std::string>& paths);

// Runs the files through decoding, the model and the store. Returns once the writer has ended and
// been closed (or at once with NewWriter's error). The decode stage watches only ctx: after a
// writer failure or a give-up it is left blocked on detached threads that own what they use, and
// the caller should end the process (exit or _exit) soon after Run returns, without waiting for
// them. An interrupt is a cancellation of ctx, which winds every task down. The file list, the
// resume set and the catalogue map are taken over by the decode stage: move them in.
Status Run(const Context::Ptr& ctx, const Options& opts, store::Store& st, Runner& runner,
           const std::vector<std::string>& labels, std::vector<std::string> files, store::ResumeSet done,
           store::CatalogueMap ids);

}  // namespace ruva::pipeline
