/*
 * Each context keeps a map of callbacks that its first Cancel runs, and a child registers one with
 * its parent that cancels the child, so a single call walks down the tree on the calling thread.
 */
#include "lib/context.h"

#include <vector>

namespace ruva {

Context::Ptr Context::Background() { return Ptr(new Context()); }

Context::Ptr Context::WithCancel(const Ptr& parent) {
  Ptr child(new Context());
  child->parent_ = parent;
  // A weak reference, so that the parent's callback does not keep a dropped child alive.
  std::weak_ptr<Context> weak = child;
  child->parent_reg_ = parent->OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return child;
}

Context::~Context() {
  if (auto p = parent_.lock()) p->RemoveOnCancel(parent_reg_);
}

void Context::Cancel() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    fns.swap(callbacks_);
  }
  // Runs without mu_ held: a callback that calls back into this context's registration would
  // otherwise deadlock.
  for (auto& [id, fn] : fns) fn();
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_.load(std::memory_order_relaxed)) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace ruva
