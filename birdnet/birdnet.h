// The BirdNET v3 model in ONNX Runtime, loaded at run time. (Interface draft: the model issue
// fills in the implementation and may add private members; the public names and signatures below
// are what the command uses.)
//
// Thread-safety: NewSession and Destroy run on the main task; Run is called by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/error.h"

namespace ruva::birdnet {

Result<std::vector<std::string>> ReadLabels(const std::string& path);

struct SessionConfig {
  std::string Model;
  std::string Lib;
  bool GPU = false;
  bool TRT = false;
  std::string TRTCache;
  int64_t Batch = 0;
};

struct Output {
  std::vector<float> predictions;  // n x classes
  std::vector<float> embeddings;   // n x 1280
};

class Session {
 public:
  ~Session();
  Result<Output> Run(std::span<const float> samples, int64_t n, int64_t batch);
  void Destroy();
  int64_t classes() const;
};

Result<std::unique_ptr<Session>> NewSession(const SessionConfig& cfg, int64_t classes);

}  // namespace ruva::birdnet
