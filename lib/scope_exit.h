// A guard that runs a function when its scope ends, on every way out (return, early return,
// exception). Thread-safety: owned by one scope, so by one thread.
#pragma once

#include <utility>

namespace ruva {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace ruva
