#include <limits>

#include "pipeline/testutil.h"

namespace ruva::pipeline {
namespace {

using testing::CaptureStderr;
using testing::FakeRunner;
using testing::Labels;
using testing::Lines;
using testing::MakeJob;

// A closed jobs queue holding jobs of the given window counts, files f00, f01, ...
Jobs Queued(const std::vector<int64_t>& windows, bool close = true) {
  Jobs jobs(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) jobs.Send(MakeJob(static_cast<int>(i), windows[i]));
  if (close) jobs.Close();
  return jobs;
}

std::vector<inflightPtr> Drain(WriterQueue& q) {
  std::vector<inflightPtr> out;
  while (auto f = q.Recv()) out.push_back(std::move(*f));
  return out;
}

std::vector<std::string> Paths(const std::vector<inflightPtr>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f->row.Path);
  return out;
}

TEST(Pump, HandsOverAfterEachJobInCompletionOrder) {
  FakeRunner r(1);
  WriterQueue out(10);
  std::vector<size_t> handed;  // writer queue length at each model run
  r.onRun = [&](int) { handed.push_back(out.Len()); };
  Options o;
  o.Batch = 4;
  auto res = pump(Context::Background(), o, r, Labels(1), Queued({3, 3, 2}), out);
  EXPECT_EQ(res.failed, 0);
  EXPECT_FALSE(res.err);
  // Run 1 (while adding f01) completes f00, handed over after that job; run 2 (while adding f02)
  // completes f01 and f02. Nothing is left for the final flush.
  EXPECT_EQ(handed, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(r.calls().size(), 2u);
  auto files = Drain(out);  // also shows the queue was closed
  EXPECT_EQ(Paths(files), (std::vector<std::string>{"f00.wav", "f01.wav", "f02.wav"}));
}

TEST(Pump, FinalFlushRunsThePartialBatch) {
  FakeRunner r(1);
  WriterQueue out(10);
  Options o;  // batch 64
  auto res = pump(Context::Background(), o, r, Labels(1), Queued({10}), out);
  EXPECT_FALSE(res.err);
  ASSERT_EQ(r.calls().size(), 1u);
  EXPECT_EQ(r.calls()[0].n, 10);
  EXPECT_EQ(r.calls()[0].batch, 64);
  EXPECT_EQ(Drain(out).size(), 1u);
}

TEST(Pump, NoJobsNoRun) {
  FakeRunner r(1);
  WriterQueue out(1);
  auto res = pump(Context::Background(), Options{}, r, Labels(1), Queued({}), out);
  EXPECT_EQ(res.failed, 0);
  EXPECT_FALSE(res.err);
  EXPECT_TRUE(r.calls().empty());
  EXPECT_TRUE(Drain(out).empty());
}

TEST(Pump, FailedRunsTolerableUpToTheLimit) {
  struct Case {
    int failing;  // the first `failing` model runs fail
    int64_t failed;
    const char* err;
    size_t written;
  };
  for (const Case& c : {Case{50, 50, nullptr, 10}, Case{60, 51, "51 batches failed, giving up: boom 51", 0}}) {
    SCOPED_TRACE(c.failing);
    FakeRunner r(1);
    r.fails = [&](int call) { return call <= c.failing; };
    WriterQueue out(100);
    Options o;
    o.Batch = 1;
    CaptureStderr cap;
    auto res = pump(Context::Background(), o, r, Labels(1), Queued(std::vector<int64_t>(60, 1)), out);
    auto lines = Lines(cap.Stop());
    EXPECT_EQ(res.failed, c.failed);
    if (c.err) {
      ASSERT_TRUE(res.err);
      EXPECT_EQ(res.err->message(), c.err);
      ASSERT_TRUE(res.err->cause());
      EXPECT_EQ(res.err->cause()->message(), "boom 51");
      EXPECT_EQ(r.calls().size(), 51u);  // no final flush after giving up
    } else {
      EXPECT_FALSE(res.err);
    }
    // One line per failed file, printed before giving up, with the running count.
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.failed));
    for (int i = 0; i < c.failed; ++i) {
      EXPECT_EQ(lines[static_cast<size_t>(i)], fmt::format("skip f{:02}.wav: inference: boom {} ({} failed)", i, i + 1, i + 1));
    }
    EXPECT_EQ(Drain(out).size(), c.written);
  }
}

TEST(Pump, OneFailedRunOfAMultiBatchFileReportsItOnce) {
  FakeRunner r(1);
  r.fails = [](int call) { return call == 1; };
  WriterQueue out(10);
  Options o;
  o.Batch = 2;
  CaptureStderr cap;
  auto res = pump(Context::Background(), o, r, Labels(1), Queued({7, 2}), out);
  EXPECT_EQ(Lines(cap.Stop()), std::vector<std::string>{"skip f00.wav: inference: boom 1 (1 failed)"});
  EXPECT_EQ(res.failed, 1);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(r.calls().size(), 2u);  // f00's later windows never ran; f01 ran once
  EXPECT_EQ(Paths(Drain(out)), std::vector<std::string>{"f01.wav"});
}

// Cancelled with five jobs waiting (the queue left open): each wait is a coin between a job and
// the cancellation, the pump never waits for more, and every job it takes is run and handed over.
TEST(Pump, CancellationWithJobsWaiting) {
  int none_taken = 0, some_taken = 0;
  for (int trial = 0; trial < 200; ++trial) {
    auto ctx = Context::Background();
    ctx->Cancel();
    FakeRunner r(1);
    Jobs jobs = Queued({3, 3, 3, 3, 3}, /*close=*/false);
    WriterQueue out(10);
    Options o;
    o.Batch = 4;
    auto res = pump(ctx, o, r, Labels(1), jobs, out);
    EXPECT_FALSE(res.err);
    const size_t taken = 5 - jobs.Len();
    (taken == 0 ? none_taken : some_taken)++;
    auto files = Drain(out);
    ASSERT_EQ(files.size(), taken);
    for (size_t i = 0; i < taken; ++i) {
      EXPECT_EQ(files[i]->row.Path, fmt::format("f{:02}.wav", i));  // the queue's order
      EXPECT_EQ(files[i]->embs.size(), 3u);
    }
    int64_t windows = 0;
    for (const auto& c : r.calls()) windows += c.n;
    EXPECT_EQ(windows, static_cast<int64_t>(3 * taken));
  }
  // Taking none has probability 1/2 a trial: both outcomes show up.
  EXPECT_GT(none_taken, 0);
  EXPECT_GT(some_taken, 0);
}

// Nothing bounds the batch from above: a buffer that cannot be allocated is the pump's error.
TEST(Pump, UnallocatableBatchBufferIsAnError) {
  FakeRunner r(1);
  WriterQueue out(1);
  Options o;
  o.Batch = std::numeric_limits<int64_t>::max();
  auto res = pump(Context::Background(), o, r, Labels(1), Queued({1}), out);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->message(), "batch buffer of 9223372036854775807 windows: out of memory");
  EXPECT_TRUE(Drain(out).empty());  // closed on this way out too
  EXPECT_TRUE(r.calls().empty());
}

// A writer that stopped writing still receives: the pump runs the batch in hand and hands over.
TEST(Pump, CancelledByTheWriterStillHandsOver) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  FakeRunner r(1);
  Jobs jobs(4);
  jobs.Send(MakeJob(0, 3));
  WriterQueue out(0);  // a hand-over: the pump must wait for the receiver
  std::vector<inflightPtr> got;
  std::thread writer([&] {
    child->Cancel();
    got = Drain(out);
  });
  Options o;
  o.Batch = 8;
  auto res = pump(child, o, r, Labels(1), jobs, out);
  writer.join();
  EXPECT_FALSE(res.err);
  // The job may or may not have been taken (coin); if taken, it was run and handed over.
  EXPECT_EQ(got.size(), 1 - jobs.Len());
}

}  // namespace
}  // namespace ruva::pipeline
