// A model session on the bare runtime, for benchmarks: the baseline that Session::Run is measured
// against. Input and output tensors are made once, over buffers the caller and this object own,
// and every Run only calls the runtime.
//
// Thread-safety: one task at a time. Open it after NewSession, which initialised the runtime, and
// destroy it before the Session.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lib/error.h"

namespace ruva::birdnet {

class BareSession {
 public:
  // A session on model with input tensor [batch, 160000] over samples and outputs [batch, classes]
  // and [batch, 1280].
  static Result<std::unique_ptr<BareSession>> Open(const std::string& lib, const std::string& model,
                                                   std::span<float> samples, int64_t batch, int64_t classes);
  ~BareSession();
  Status Run();

 private:
  struct State;
  explicit BareSession(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace ruva::birdnet
