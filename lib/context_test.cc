/*
 * Checks that cancellation goes down the tree and not up or sideways, that hooks run once unless
 * removed, and that a CancelHook wakes threads blocked on a condition variable.
 */
#include "lib/context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace ruva {
namespace {

TEST(Context, ChildFollowsParentNeverTheOtherWay) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(root);
  child->Cancel();
  EXPECT_TRUE(child->Cancelled());
  EXPECT_TRUE(grandchild->Cancelled());
  EXPECT_FALSE(root->Cancelled());
  EXPECT_FALSE(sibling->Cancelled());
  root->Cancel();
  EXPECT_TRUE(sibling->Cancelled());
  auto late = Context::WithCancel(root);  // made after the parent was cancelled
  EXPECT_TRUE(late->Cancelled());
}

TEST(Context, HooksRunOnceAndNotAfterRemoval) {
  auto ctx = Context::Background();
  int fired = 0, removed = 0;
  ctx->OnCancel([&] { ++fired; });
  uint64_t id = ctx->OnCancel([&] { ++removed; });
  ctx->RemoveOnCancel(id);
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  int at_once = 0;
  ctx->OnCancel([&] { ++at_once; });  // already cancelled: runs here
  EXPECT_EQ(at_once, 1);
}

TEST(Context, WakesWaitersOnOtherThreads) {
  auto root = Context::Background();
  auto ctx = Context::WithCancel(root);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // Made before mu is locked: on an already cancelled context the hook runs inside the
      // constructor and takes mu itself, so holding it here would deadlock.
      CancelHook hook(ctx, [&] {
        // Taking mu keeps the notify from falling between a waiter's look at Cancelled and its
        // sleep, where it would be lost.
        std::lock_guard l(mu);
        cv.notify_all();
      });
      std::unique_lock l(mu);
      cv.wait(l, [&] { return ctx->Cancelled(); });
      woke.fetch_add(1);
    });
  }
  root->Cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
}

}  // namespace
}  // namespace ruva
