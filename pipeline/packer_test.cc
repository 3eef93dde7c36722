/*
 * Drives the packer directly with a fake model and checks how windows of several files share
 * batches. Each test adds jobs built from a file number and a window count; a full batch runs the
 * model at once, and flush runs a part-filled one. The recorded calls are compared with the marker
 * expected in each row, then results are collected with takeComplete and takeFailed. A file that
 * was taken is not returned again, so the order of takes within a test matters.
 */
#include <cmath>
#include <limits>

#include "pipeline/testutil.h"

namespace ruva::pipeline {
namespace {

using testing::FakeRunner;
using testing::Labels;
using testing::MakeJob;
using testing::Marker;

Options WithBatch(int64_t b) {
  Options o;
  o.Batch = b;
  return o;
}

std::vector<std::string> Paths(const std::vector<inflightPtr>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f->row.Path);
  return out;
}

// With batch 4 the first add fills rows 0 to 2 and runs nothing. The second puts window 0 of f01
// in row 3, which triggers the run and completes f00, then leaves windows 1 and 2 of f01 in rows 0
// and 1.
TEST(Packer, FillsBatchesAcrossFiles) {
  FakeRunner r(2);
  packer p(r, Labels(2), WithBatch(4));
  p.add(MakeJob(0, 3));
  EXPECT_TRUE(r.calls().empty());
  p.add(MakeJob(1, 3));
  ASSERT_EQ(r.calls().size(), 1u);
  EXPECT_EQ(r.calls()[0].n, 4);
  EXPECT_EQ(r.calls()[0].markers, (std::vector<float>{Marker(0, 0), Marker(0, 1), Marker(0, 2), Marker(1, 0)}));
  EXPECT_EQ(Paths(p.takeComplete()), std::vector<std::string>{"f00.wav"});
  EXPECT_EQ(p.filled(), 2u);

  p.flush();
  ASSERT_EQ(r.calls().size(), 2u);
  const auto last = r.calls()[1];
  EXPECT_EQ(last.n, 2);
  EXPECT_EQ(last.batch, 4);
  EXPECT_EQ(last.markers, (std::vector<float>{Marker(1, 1), Marker(1, 2)}));
  EXPECT_TRUE(last.restZero);  // rows 2 and 3 held f00's windows before
  auto done = p.takeComplete();
  ASSERT_EQ(Paths(done), std::vector<std::string>{"f01.wav"});
  const inflight& b = *done[0];
  EXPECT_EQ(b.row.Hash, MakeJob(1, 3).hash);
  EXPECT_EQ(b.row.Segments, 3);
  EXPECT_EQ(b.left, 0);
  ASSERT_EQ(b.embs.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    // One hop is 80000 / 32000 = 2.5 seconds, exact in binary, so the starts need no tolerance.
    EXPECT_EQ(b.embs[k].start, 2.5 * static_cast<double>(k));
    ASSERT_EQ(b.embs[k].vec.size(), static_cast<size_t>(EmbeddingDim));
    EXPECT_EQ(b.embs[k].vec[0], Marker(1, static_cast<int64_t>(k)));
    EXPECT_EQ(b.embs[k].vec[1], Marker(1, static_cast<int64_t>(k)));  // the row's last sample: whole window copied
  }
  p.flush();  // nothing filled: no model run
  EXPECT_EQ(r.calls().size(), 2u);
}

// Ten windows at batch 4 make two full runs and leave windows 8 and 9 in the buffer. The file is
// complete only once these have run too, although eight windows are already through the model.
TEST(Packer, LongFileSpansRunsAndLeavesRowsFilled) {
  FakeRunner r(1);
  packer p(r, Labels(1), WithBatch(4));
  p.add(MakeJob(0, 10));
  EXPECT_EQ(r.calls().size(), 2u);
  EXPECT_EQ(p.filled(), 2u);
  EXPECT_TRUE(p.takeComplete().empty());
  p.add(MakeJob(1, 2));  // its two windows complete the third run
  ASSERT_EQ(r.calls().size(), 3u);
  EXPECT_EQ(r.calls()[2].markers, (std::vector<float>{Marker(0, 8), Marker(0, 9), Marker(1, 0), Marker(1, 1)}));
  auto done = p.takeComplete();
  ASSERT_EQ(Paths(done), (std::vector<std::string>{"f00.wav", "f01.wav"}));
  ASSERT_EQ(done[0]->embs.size(), 10u);
  EXPECT_EQ(done[0]->embs[9].start, 22.5);
  EXPECT_EQ(done[0]->embs[9].vec[0], Marker(0, 9));
}

// A batch of 0 or -3 is raised to 1. Each window then fills the buffer by itself, so three windows
// mean three runs.
TEST(Packer, BatchBelowOneRunsEachWindowAlone) {
  for (int64_t b : {0, -3}) {
    FakeRunner r(1);
    packer p(r, Labels(1), WithBatch(b));
    EXPECT_EQ(p.batch(), 1);
    p.add(MakeJob(0, 3));
    p.flush();
    ASSERT_EQ(r.calls().size(), 3u);
    for (const auto& c : r.calls()) {
      EXPECT_EQ(c.n, 1);
      EXPECT_EQ(c.batch, 1);
    }
    EXPECT_EQ(p.takeComplete().size(), 1u);
  }
}

// Detections compare the widened float32 with the double minimum.
TEST(Packer, MinimumConfidenceComparedAsDoubles) {
  const float nearest = 0.02f;  // 0.0199999995529651641845703125, below 0.02
  // One step up gives about 0.0200000014, the smallest float32 that reaches the double 0.02.
  const float next = std::nextafter(nearest, 1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    double minConf;
    bool noDetections;
    std::vector<float> confs;  // per class
    std::vector<size_t> kept;  // classes detected
  };
  // NaN compares false with every number, so a check written as "skip if below the minimum" would
  // let it in; the NaN case guards against that.
  const std::vector<Case> cases = {
      {"float32 nearest 0.02 is below", 0.02, false, {nearest}, {}},
      {"next float32 reaches", 0.02, false, {next}, {0}},
      {"NaN never", 0.0, false, {nan}, {}},
      {"equal is enough", 0.5, false, {0.5f, 0.25f, 0.75f}, {0, 2}},
      {"minimum 0 keeps all", 0.0, false, {0.0f, 1.0f, 0.01f}, {0, 1, 2}},
      {"no detections", 0.0, true, {0.9f, 1.0f}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner r(static_cast<int64_t>(c.confs.size()));
    r.conf = [&](float, int64_t i) { return c.confs[static_cast<size_t>(i)]; };
    // Batch 2 equals the job's two windows, so add runs the model and no flush is needed.
    Options o = WithBatch(2);
    o.MinConf = c.minConf;
    o.NoDetections = c.noDetections;
    packer p(r, Labels(static_cast<int64_t>(c.confs.size())), o);
    p.add(MakeJob(0, 2));
    auto done = p.takeComplete();
    ASSERT_EQ(done.size(), 1u);
    const inflight& f = *done[0];
    EXPECT_EQ(f.embs.size(), 2u);
    ASSERT_EQ(f.dets.size(), 2 * c.kept.size());
    // Window order, then class order, each with its window's start.
    for (size_t w = 0; w < 2; ++w) {
      for (size_t k = 0; k < c.kept.size(); ++k) {
        // With classes 0 and 2 kept, w = 1 and k = 1 give index 1 * 2 + 1 = 3: class 2 of the
        // second window.
        const detected& d = f.dets[w * c.kept.size() + k];
        EXPECT_EQ(d.start, f.embs[w].start);
        EXPECT_EQ(d.label, fmt::format("label{}", c.kept[k]));
        EXPECT_EQ(d.conf, c.confs[c.kept[k]]);
      }
    }
  }
}

TEST(Packer, FailedRunFailsEveryFileInItOnce) {
  FakeRunner r(1);
  r.fails = [](int call) { return call == 2; };
  packer p(r, Labels(1), WithBatch(4));
  p.add(MakeJob(0, 6));  // run 1: f00 0-3, fine; 4 and 5 wait
  EXPECT_EQ(p.takeComplete().size(), 0u);
  p.add(MakeJob(1, 1));
  p.add(MakeJob(2, 1));  // run 2: f00 4-5, f01, f02: fails
  // Counts runs, not files: three files are lost to one failed run. pump compares this number with
  // MaxFailedBatches.
  EXPECT_EQ(p.nFailed(), 1);
  ASSERT_TRUE(p.lastErr());
  EXPECT_EQ(p.lastErr()->message(), "boom 2");
  auto failed = p.takeFailed();
  ASSERT_EQ(Paths(failed), (std::vector<std::string>{"f00.wav", "f01.wav", "f02.wav"}));
  // f00's results of the good first run are dropped with it.
  EXPECT_TRUE(failed[0]->failed);
  EXPECT_TRUE(failed[0]->embs.empty());
  EXPECT_TRUE(failed[0]->dets.empty());
  EXPECT_TRUE(p.takeComplete().empty());
  EXPECT_EQ(p.filled(), 0u);

  // Filling starts again at row 0 and later files are not touched.
  p.add(MakeJob(3, 4));
  EXPECT_EQ(r.calls().back().markers[0], Marker(3, 0));
  EXPECT_EQ(Paths(p.takeComplete()), std::vector<std::string>{"f03.wav"});
  EXPECT_TRUE(p.takeFailed().empty());
  // A running total: neither taking the failed files nor a later good run resets it.
  EXPECT_EQ(p.nFailed(), 1);
}

// The run triggered by window 3 fails while add is still placing the file. The remaining six
// windows are dropped rather than buffered, so flush has nothing to run.
TEST(Packer, FailureDuringAddStopsPlacingThatFile) {
  FakeRunner r(1);
  r.fails = [](int call) { return call == 1; };
  packer p(r, Labels(1), WithBatch(4));
  p.add(MakeJob(0, 10));  // the first run fails: windows 4-9 never reach the model
  EXPECT_EQ(r.calls().size(), 1u);
  EXPECT_EQ(p.filled(), 0u);
  EXPECT_EQ(Paths(p.takeFailed()), std::vector<std::string>{"f00.wav"});
  p.flush();
  EXPECT_EQ(r.calls().size(), 1u);
}

// A failure reaches only files with a window in the failed run. f00 was complete after run 1, so
// it stays in the list although it had not been taken yet.
TEST(Packer, FilesCompletedInEarlierRunsSurviveALaterFailure) {
  FakeRunner r(1);
  r.fails = [](int call) { return call == 2; };
  packer p(r, Labels(1), WithBatch(2));
  p.add(MakeJob(0, 2));  // run 1 completes f00; not taken yet
  p.add(MakeJob(1, 2));  // run 2 fails f01
  EXPECT_EQ(Paths(p.takeFailed()), std::vector<std::string>{"f01.wav"});
  auto done = p.takeComplete();
  ASSERT_EQ(Paths(done), std::vector<std::string>{"f00.wav"});
  EXPECT_EQ(done[0]->embs.size(), 2u);
}

// A successful run that returns too few values cannot be collected: it counts as failed.
class ShortRunner : public Runner {
 public:
  Result<Inference> Run(std::span<const float>, int64_t n, int64_t) override {
    Inference out;
    out.predictions.resize(static_cast<size_t>(n));  // one class short of two
    out.embeddings.resize(static_cast<size_t>(n * EmbeddingDim));
    return out;
  }
};

TEST(Packer, ShortResultsFailTheRun) {
  ShortRunner r;
  packer p(r, Labels(2), WithBatch(2));
  p.add(MakeJob(0, 2));
  EXPECT_EQ(p.nFailed(), 1);
  EXPECT_EQ(p.takeFailed().size(), 1u);
  // Two rows of two classes need 4 predictions. The run itself returned no error, so the packer
  // builds this message from the sizes.
  EXPECT_EQ(p.lastErr()->message(), "model run gave 2 predictions and 2560 embedding values for 2 rows");
}

}  // namespace
}  // namespace ruva::pipeline
