/*
 * Tests the queue's order, close, hand-over and cancellation rules, with real threads where a side
 * has to block. Blocked senders are awaited through WaitBlockedSenders, so the next step starts
 * from a known state. Receivers have no such wait, so tests with waiting receivers must hold
 * whichever side comes first.
 */
#include "lib/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace ruva {
namespace {

TEST(Chan, BufferedIsFifoAndCloseDrains) {
  Chan<int> ch(3);
  ch.Send(1);
  ch.Send(2);
  ch.Send(3);
  EXPECT_EQ(ch.Len(), 3u);
  ch.Close();
  ch.Close();  // a second close changes nothing
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  auto ctx = Context::Background();
  auto r = ch.RecvOrCancelled(ctx);
  EXPECT_EQ(r.kind, Chan<int>::Received::kValue);
  EXPECT_EQ(r.value, 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.RecvOrCancelled(ctx).kind, Chan<int>::Received::kClosed);
}

TEST(Chan, HandOverCompletesOnlyWhenTaken) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(7);
    sent = true;
  });
  ch.WaitBlockedSenders(1);  // the sender waits: nothing can be queued
  EXPECT_FALSE(sent);
  // The value stays with the waiting sender and not in the buffer, so Len is 0 even while a sender
  // is blocked.
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, CloseWakesBlockedReceivers) {
  Chan<int> ch(0);
  auto ctx = Context::Background();
  std::vector<std::thread> ts;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&, i] {
      if (i == 0) {
        EXPECT_EQ(ch.Recv(), std::nullopt);
      } else {
        EXPECT_EQ(ch.RecvOrCancelled(ctx).kind, Chan<int>::Received::kClosed);
      }
      ++ended;
    });
  }
  // Close may run before some threads have begun to wait; those find the queue closed on entry,
  // the others are woken, and both ways end the same.
  ch.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ended, 3);
}

// Chance decides only when the queue is ready as well as the context cancelled, so with a full
// queue, no receiver or nothing to take the outcome is certain.
TEST(Chan, CancelledWaitsWithNothingReadyEndAtOnce) {
  auto ctx = Context::Background();
  ctx->Cancel();
  Chan<int> full(1);
  full.Send(1);
  Chan<int> handover(0);
  EXPECT_FALSE(full.SendOrCancelled(ctx, 2));
  EXPECT_FALSE(handover.SendOrCancelled(ctx, 2));  // no receiver: not ready
  EXPECT_EQ(handover.RecvOrCancelled(ctx).kind, Chan<int>::Received::kCancelled);
  EXPECT_EQ(full.Len(), 1u);
  EXPECT_EQ(full.Recv(), 1);
  EXPECT_EQ(full.RecvOrCancelled(ctx).kind, Chan<int>::Received::kCancelled);
}

TEST(Chan, CancellationWakesBlockedWaiters) {
  auto root = Context::Background();
  auto ctx = Context::WithCancel(root);
  Chan<int> full(1);
  full.Send(0);
  Chan<int> empty(2);
  std::thread s([&] { EXPECT_FALSE(full.SendOrCancelled(ctx, 1)); });
  std::thread r([&] { EXPECT_EQ(empty.RecvOrCancelled(ctx).kind, Chan<int>::Received::kCancelled); });
  // Only the sender is known to be blocked at the Cancel; the receiver may arrive later and then
  // sees the cancellation on entry, with the same result.
  full.WaitBlockedSenders(1);
  root->Cancel();  // reaches ctx through the parent
  // Joined before Close, which aborts the process if a sender is still blocked.
  s.join();
  r.join();
  // The cancelled send left nothing behind.
  full.Close();
  EXPECT_EQ(full.Recv(), 0);
  EXPECT_EQ(full.Recv(), std::nullopt);
}

// With both sides ready each choice is a fair coin. 4000 draws land within 1700..2300 except
// with a probability far below 1e-15.
TEST(Chan, BothReadyChoosesAtRandom) {
  auto ctx = Context::Background();
  ctx->Cancel();
  int sent = 0, received = 0;
  Chan<int> ch(1);
  for (int i = 0; i < 4000; ++i) {
    if (ch.SendOrCancelled(ctx, i)) {
      ++sent;
      ch.Recv();
    }
  }
  // One value stays queued from here on: each one taken is replaced, so every receive finds both
  // sides ready.
  ch.Send(1);
  for (int i = 0; i < 4000; ++i) {
    auto r = ch.RecvOrCancelled(ctx);
    if (r.kind == Chan<int>::Received::kValue) {
      ++received;
      ch.Send(1);
    }
  }
  EXPECT_GT(sent, 1700);
  EXPECT_LT(sent, 2300);
  EXPECT_GT(received, 1700);
  EXPECT_LT(received, 2300);
}

// Many senders and receivers, cancelled in the middle: every value reported as sent is received
// exactly once, and no value reported as dropped shows up.
TEST(Chan, NothingLostOrDuplicatedUnderCancellation) {
  for (size_t cap : {0u, 1u, 4u}) {
    SCOPED_TRACE(cap);
    auto root = Context::Background();
    auto ctx = Context::WithCancel(root);
    Chan<int> ch(cap);
    constexpr int kSenders = 4, kPer = 2000, kReceivers = 3;
    std::vector<std::vector<int>> sent(kSenders), got(kReceivers);
    std::vector<std::thread> ts;
    for (int s = 0; s < kSenders; ++s) {
      ts.emplace_back([&, s] {
        for (int i = 0; i < kPer; ++i) {
          // Values are unique across senders, for example 2 * 2000 + 5 = 4005, so the sorted lists
          // show any loss or repeat.
          int v = s * kPer + i;
          if (ch.SendOrCancelled(ctx, v)) sent[s].push_back(v);
          // The other senders are caught wherever they happen to be; later sends can still succeed
          // by the coin when the queue is ready.
          if (i == kPer / 2 && s == 0) ctx->Cancel();
        }
      });
    }
    std::vector<std::thread> rs;
    for (int r = 0; r < kReceivers; ++r) {
      rs.emplace_back([&, r] {
        while (true) {
          // Mix the two receives: plain ones end only at the close.
          if (r == 0) {
            auto v = ch.Recv();
            if (!v) return;
            got[r].push_back(*v);
          } else {
            auto v = ch.RecvOrCancelled(ctx);
            if (v.kind == Chan<int>::Received::kClosed) return;
            if (v.kind == Chan<int>::Received::kValue) got[r].push_back(*v.value);
          }
        }
      });
    }
    // The order matters: senders must be done before Close, since sending on a closed queue
    // aborts, and receiver 0 returns only after Close, so the receivers are joined last.
    for (auto& t : ts) t.join();
    ch.Close();
    for (auto& t : rs) t.join();
    std::vector<int> all_sent, all_got;
    for (auto& v : sent) all_sent.insert(all_sent.end(), v.begin(), v.end());
    for (auto& v : got) all_got.insert(all_got.end(), v.begin(), v.end());
    std::sort(all_sent.begin(), all_sent.end());
    std::sort(all_got.begin(), all_got.end());
    EXPECT_EQ(all_sent, all_got);
    EXPECT_GT(all_sent.size(), 0u);
  }
}

TEST(Chan, BlockedSenderMovesInWhenRoomFrees) {
  Chan<int> ch(1);
  ch.Send(1);
  std::thread t([&] { ch.Send(2); });
  ch.WaitBlockedSenders(1);
  EXPECT_EQ(ch.Recv(), 1);
  t.join();  // its value moved into the freed room
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.Recv(), 2);
}

// A copy anywhere on the path from Send to Recv would not compile for unique_ptr.
TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(0);
  std::thread t([&] { ch.Send(std::make_unique<int>(5)); });
  auto v = ch.Recv();
  t.join();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 5);
}

}  // namespace
}  // namespace ruva
