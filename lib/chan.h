// Bounded first-in-first-out queues between tasks, with close-and-drain and waits that end on
// cancellation.
//
// A Chan<T> is a shared handle: copies refer to the same queue, and the queue lives as long as any
// handle does, so a task that may outlive its creator keeps the queue alive by holding a copy.
// Capacity 0 is a hand-over: a send completes only when a receiver takes the value.
//
// The waits that watch a context choose, when both the queue and the cancellation are ready at the
// moment of choice, one of them at random with equal chance. A value is either handed over or not:
// a send that reports cancellation left nothing in the queue, and a receive that reports
// cancellation took nothing out of it.
//
// Sending on a closed queue, or closing a queue that has a blocked sender, is a programming error
// and aborts the process.
//
// Thread-safety: every method may be called from any thread at any time.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "lib/context.h"

namespace ruva {

namespace chan_detail {
// A fair coin for the choice between two ready sides; one generator per thread, no lock.
inline bool Coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

[[noreturn]] inline void Misuse(const char* what) {
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
  std::abort();
}
}  // namespace chan_detail

template <typename T>
class Chan {
 public:
  // What a receive that watches a context gave.
  struct Received {
    enum Kind { kValue, kClosed, kCancelled } kind;
    std::optional<T> value;  // set when kind == kValue
  };

  explicit Chan(size_t capacity) : s_(std::make_shared<State>(capacity)) {}

  size_t Cap() const { return s_->cap; }
  size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->buf.size();
  }

  // Blocks until the value is queued (or, with capacity 0, taken by a receiver).
  void Send(T v) { send(nullptr, std::move(v)); }

  // Blocks until the value is queued or ctx is cancelled. True when it was queued; false when
  // cancellation was chosen, and then the value is dropped.
  bool SendOrCancelled(const Context::Ptr& ctx, T v) { return send(ctx, std::move(v)); }

  // Blocks for the next value; nullopt once the queue is closed and drained.
  std::optional<T> Recv() {
    Received r = recv(nullptr);
    return std::move(r.value);
  }

  // Blocks for the next value, the end of a closed and drained queue, or the cancellation of ctx.
  Received RecvOrCancelled(const Context::Ptr& ctx) { return recv(ctx); }

  // Receivers take what is queued, then see the end. Closing twice does nothing more.
  void Close() {
    std::lock_guard lock(s_->mu);
    if (!s_->sendq.empty()) chan_detail::Misuse("chan: close with a blocked sender");
    s_->closed = true;
    for (auto& w : s_->recvq) {
      w->done = true;
      w->cv.notify_one();
    }
    s_->recvq.clear();
  }

  // For tests: blocks until at least n senders are waiting for room.
  void WaitBlockedSenders(size_t n) const {
    std::unique_lock lock(s_->mu);
    s_->changed.wait(lock, [&] { return s_->sendq.size() >= n; });
  }

 private:
  // One blocked task. `done` is set, under the queue's lock, by the side that completes the
  // exchange; a waiter that finds it set must accept the outcome even when cancelled meanwhile.
  struct Waiter {
    std::condition_variable cv;
    std::optional<T> value;  // a sender's value until taken; a receiver's value once given
    bool done = false;
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  struct State {
    explicit State(size_t c) : cap(c) {}
    const size_t cap;
    mutable std::mutex mu;
    std::condition_variable changed;  // for WaitBlockedSenders
    std::deque<T> buf;                // never longer than cap
    bool closed = false;
    std::deque<WaiterPtr> recvq;  // non-empty only while buf and sendq are empty
    std::deque<WaiterPtr> sendq;  // non-empty only while buf is full
  };

  static void remove(std::deque<WaiterPtr>& q, const WaiterPtr& w) {
    auto it = std::find(q.begin(), q.end(), w);
    if (it != q.end()) q.erase(it);
  }

  // Wakes w when ctx is cancelled. The hook may run after the guard is gone (the context calls
  // hooks outside its lock), so it holds its own references to the state and the waiter.
  // Registering may run the hook at once, and the hook takes the lock: call without the lock.
  void arm(std::optional<CancelHook>& guard, const Context::Ptr& ctx, const WaiterPtr& w) {
    guard.emplace(ctx, [s = s_, w] {
      std::lock_guard lock(s->mu);
      w->cv.notify_one();
    });
  }

  // A null ctx is a plain send that only the queue can end.
  bool send(const Context::Ptr& ctx, T v) {
    State& s = *s_;
    auto w = std::make_shared<Waiter>();
    std::optional<CancelHook> guard;  // outlives the lock below: removed without the lock held
    for (bool armed = ctx == nullptr;; armed = true) {
      std::unique_lock lock(s.mu);
      if (s.closed) chan_detail::Misuse("chan: send on a closed queue");
      const bool ready = !s.recvq.empty() || s.buf.size() < s.cap;
      const bool cancelled = ctx && ctx->Cancelled();
      if (cancelled && (!ready || chan_detail::Coin())) return false;
      if (ready) {
        deliver(s, std::move(v));
        return true;
      }
      if (!armed) {  // about to block: arm the wake-up, then look again
        lock.unlock();
        arm(guard, ctx, w);
        continue;
      }
      w->value.emplace(std::move(v));
      s.sendq.push_back(w);
      s.changed.notify_all();
      w->cv.wait(lock, [&] { return w->done || (ctx && ctx->Cancelled()); });
      if (w->done) return true;  // a receiver took it before the cancellation was seen
      remove(s.sendq, w);
      return false;
    }
  }

  // Hands v to a waiting receiver, else queues it. Lock held; room or a receiver is known.
  static void deliver(State& s, T v) {
    if (!s.recvq.empty()) {
      WaiterPtr r = std::move(s.recvq.front());
      s.recvq.pop_front();
      r->value.emplace(std::move(v));
      r->done = true;
      r->cv.notify_one();
      return;
    }
    s.buf.push_back(std::move(v));
  }

  // Takes the next value. Lock held; a queued value or a blocked sender is known.
  static T take(State& s) {
    if (!s.buf.empty()) {
      T v = std::move(s.buf.front());
      s.buf.pop_front();
      if (!s.sendq.empty()) {  // room again: the oldest blocked sender's value moves in
        WaiterPtr w = std::move(s.sendq.front());
        s.sendq.pop_front();
        s.buf.push_back(std::move(*w->value));
        w->value.reset();
        w->done = true;
        w->cv.notify_one();
      }
      return v;
    }
    WaiterPtr w = std::move(s.sendq.front());  // capacity 0: straight from the sender
    s.sendq.pop_front();
    T v = std::move(*w->value);
    w->value.reset();
    w->done = true;
    w->cv.notify_one();
    return v;
  }

  // A null ctx is a plain receive that only the queue can end.
  Received recv(const Context::Ptr& ctx) {
    State& s = *s_;
    auto w = std::make_shared<Waiter>();
    std::optional<CancelHook> guard;  // outlives the lock below: removed without the lock held
    for (bool armed = ctx == nullptr;; armed = true) {
      std::unique_lock lock(s.mu);
      const bool ready = !s.buf.empty() || !s.sendq.empty() || s.closed;
      const bool cancelled = ctx && ctx->Cancelled();
      if (cancelled && (!ready || chan_detail::Coin())) return {Received::kCancelled, std::nullopt};
      if (ready) {
        if (!s.buf.empty() || !s.sendq.empty()) return {Received::kValue, take(s)};
        return {Received::kClosed, std::nullopt};
      }
      if (!armed) {
        lock.unlock();
        arm(guard, ctx, w);
        continue;
      }
      s.recvq.push_back(w);
      w->cv.wait(lock, [&] { return w->done || (ctx && ctx->Cancelled()); });
      if (w->done) {  // given a value, or woken by Close
        if (w->value) return {Received::kValue, std::move(w->value)};
        return {Received::kClosed, std::nullopt};
      }
      remove(s.recvq, w);
      return {Received::kCancelled, std::nullopt};
    }
  }

  std::shared_ptr<State> s_;
};

}  // namespace ruva
