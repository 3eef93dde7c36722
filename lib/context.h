// Cancellation contexts: a context is cancelled once, by its own Cancel or by its parent's, and
// wakes every task waiting on it. Cancellation flows from parent to child, never back.
//
// Thread-safety: every method may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ruva {

class Context {
 public:
  using Ptr = std::shared_ptr<Context>;

  // A context that is never cancelled unless Cancel is called on it.
  static Ptr Background();
  // A child of parent: cancelled when parent is, or by its own Cancel.
  static Ptr WithCancel(const Ptr& parent);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children; later calls do nothing.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Runs fn once when the context is cancelled: at once, on this thread, when it already is,
  // else on the cancelling thread. fn must not block and may run after RemoveOnCancel returned
  // when the two race; it should only wake waiters. Returns an id for RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(uint64_t id);

 private:
  Context() = default;

  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  std::weak_ptr<Context> parent_;
  uint64_t parent_reg_ = 0;
};

// Registers a wake-up with a context for the lifetime of the guard.
class CancelHook {
 public:
  CancelHook(const Context::Ptr& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx->OnCancel(std::move(fn))) {}
  ~CancelHook() { ctx_->RemoveOnCancel(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Context::Ptr ctx_;
  uint64_t id_;
};

}  // namespace ruva
