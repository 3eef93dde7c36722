// The BirdNET v3 model in ONNX Runtime, which is loaded from a shared library at run time; and the
// labels file that names the model's classes.
//
// Thread-safety: NewSession and Destroy run on the main task while no run is in progress; Run is
// called by one task at a time. ReadLabels is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/error.h"

struct OrtSession;

namespace ruva::birdnet {

// The labels of the model's classes, label k naming class k: the lines of the file after white
// space has been trimmed from the two ends of the whole text. An empty file gives one empty label.
Result<std::vector<std::string>> ReadLabels(const std::string& path);

struct SessionConfig {
  std::string Model;     // ONNX model file
  std::string Lib;       // ONNX Runtime shared library; empty: "onnxruntime.so" by the loader's search
  bool GPU = false;      // register the CUDA execution provider
  bool TRT = false;      // register the TensorRT execution provider (before CUDA)
  std::string TRTCache;  // TensorRT engine and timing cache directory
  int64_t Batch = 0;     // batch size of the TensorRT profile, max(1, Batch)
};

struct Output {
  std::vector<float> predictions;  // n x classes
  std::vector<float> embeddings;   // n x 1280
};

// The open model session. It also owns the process-wide runtime: destroying the session (Destroy,
// or the destructor when Destroy was not called) releases the runtime environment and unloads the
// library. Never copied or moved; used through the unique_ptr that NewSession returns.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the model on the first batch x 160000 values of samples, which the runtime reads in place,
  // and returns the first n rows of both outputs. 0 <= n <= batch, batch >= 1.
  Result<Output> Run(std::span<const float> samples, int64_t n, int64_t batch);
  // Releases the session and tears down the runtime. Later calls do nothing.
  void Destroy();
  int64_t classes() const { return nClasses; }

 private:
  struct SessionRelease {
    void operator()(OrtSession* s) const;
  };
  struct Key {};

 public:
  Session(Key, OrtSession* s, int64_t classes);  // for NewSession only

 private:
  friend Result<std::unique_ptr<Session>> NewSession(const SessionConfig& cfg, int64_t classes);

  std::unique_ptr<OrtSession, SessionRelease> sess;
  int64_t nClasses;
  bool destroyed = false;
};

// Initialises the runtime (once per process), registers the chosen execution providers and opens
// the model. classes is the number of labels; it is not compared with the model here.
Result<std::unique_ptr<Session>> NewSession(const SessionConfig& cfg, int64_t classes);

}  // namespace ruva::birdnet
