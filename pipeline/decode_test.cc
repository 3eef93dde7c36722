#include <algorithm>

#include "lib/utils/utils.h"
#include "pipeline/testutil.h"

namespace ruva::pipeline {
namespace {

using testing::CaptureStderr;
using testing::Lines;
using testing::TempDir;
using testing::WavSample;
using testing::WriteFile;
using testing::WriteWav;

struct Stage {
  std::vector<job> jobs;
  std::string err;  // standard error while it ran
};

std::vector<std::string> Paths(const std::vector<job>& js) {
  std::vector<std::string> out;
  for (const auto& j : js) out.push_back(j.path);
  return out;
}

// Runs the stage to its end: the jobs queue closes only after every worker has returned.
Stage RunStage(const Context::Ptr& ctx, const Options& o, const std::vector<std::string>& files,
               const store::ResumeSet& done = {}, const store::CatalogueMap& ids = {}) {
  CaptureStderr cap;
  Jobs jobs = *decodeAll(ctx, o, decodeInput{std::make_shared<const std::vector<std::string>>(files),
                                            newClaims(std::make_shared<const store::ResumeSet>(done)),
                                            std::make_shared<const store::CatalogueMap>(ids)});
  Stage s;
  while (auto j = jobs.Recv()) s.jobs.push_back(std::move(*j));
  s.err = cap.Stop();
  return s;
}

Options Workers(int64_t w) {
  Options o;
  o.Workers = w;
  return o;
}

std::string Hash(const std::string& p) { return utils::ComputeXXH64(p).value(); }

TEST(Claims, FirstClaimOwnsTheContent) {
  auto cl = newClaims(std::make_shared<const store::ResumeSet>(store::ResumeSet{"done"}));
  EXPECT_EQ(cl->claim("done", "a"), claimDone);
  EXPECT_EQ(cl->claim("done", "b"), claimDone);
  EXPECT_EQ(cl->owner("done"), "");  // nothing recorded for it
  EXPECT_EQ(cl->claim("h", "a"), claimNew);
  EXPECT_EQ(cl->claim("h", "b"), claimTaken);
  EXPECT_EQ(cl->claim("h", "a"), claimTaken);
  EXPECT_EQ(cl->owner("h"), "a");
  EXPECT_EQ(cl->owner("nobody"), "");
}

TEST(Claims, ExactlyOneConcurrentClaimWins) {
  auto cl = newClaims(std::make_shared<const store::ResumeSet>());
  std::vector<std::thread> ts;
  std::atomic<int> won{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      if (cl->claim("h", fmt::format("p{}", i)) == claimNew) ++won;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_NE(cl->owner("h"), "");
}

TEST(Decode, JobCarriesTheDecodedWindows) {
  TempDir d;
  struct Case {
    int64_t n;
    size_t windows;
    double duration;
  };
  std::vector<std::string> files;
  const std::vector<Case> cases = {{48000, 1, 1.5}, {160000, 1, 5.0}, {240001, 3, 240001 / 32000.0}};
  for (size_t i = 0; i < cases.size(); ++i) {
    files.push_back(d / fmt::format("{}.wav", i));
    WriteWav(files.back(), cases[i].n, static_cast<uint32_t>(i));
  }
  store::CatalogueMap ids{{Hash(files[1]), "AAAAAAAAAAAA"}};
  auto s = RunStage(Context::Background(), Workers(1), files, {}, ids);
  EXPECT_EQ(s.err, "");
  ASSERT_EQ(Paths(s.jobs), files);  // one worker: list order
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const job& j = s.jobs[i];
    EXPECT_EQ(j.hash, Hash(files[i]));
    EXPECT_EQ(j.id, i == 1 ? "AAAAAAAAAAAA" : "");
    EXPECT_EQ(j.duration, cases[i].duration);
    ASSERT_EQ(j.segs.size(), cases[i].windows);
    ASSERT_EQ(j.starts.size(), cases[i].windows);
    for (size_t k = 0; k < j.segs.size(); ++k) {
      EXPECT_EQ(j.starts[k], static_cast<int64_t>(k) * HopSamples);
      ASSERT_EQ(j.segs[k].size(), static_cast<size_t>(WindowSamples));
    }
    // The samples are the file's: 16-bit values over 32768.
    const uint32_t seed = static_cast<uint32_t>(i);
    EXPECT_EQ(j.segs[0][0], WavSample(seed, 0) / 32768.0f);
    EXPECT_EQ(j.segs.back()[1], WavSample(seed, j.starts.back() + 1) / 32768.0f);
  }
  EXPECT_EQ(s.jobs[0].segs[0][48000], 0.0f);  // padding after the last sample
}

TEST(Decode, LimitCountsEveryPathHandedOut) {
  TempDir d;
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(d / fmt::format("{}.wav", i));
    WriteWav(files.back(), 1000, static_cast<uint32_t>(i));
  }
  for (int i = 3; i < 10; ++i) files.push_back(d / fmt::format("{}.wav", i));  // missing: hashing would fail
  store::ResumeSet done{Hash(files[0])};
  struct Case {
    int64_t limit;
    size_t lines;  // skip lines of the missing files that were handed out
  };
  for (const Case& c : {Case{3, 0}, Case{0, 7}, Case{-1, 7}}) {
    SCOPED_TRACE(c.limit);
    Options o = Workers(2);
    o.Limit = c.limit;
    auto s = RunStage(Context::Background(), o, files, done);
    auto got = Paths(s.jobs);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{files[1], files[2]}));  // the embedded first yields none
    auto lines = Lines(s.err);
    EXPECT_EQ(lines.size(), c.lines);
    for (const auto& l : lines) EXPECT_TRUE(l.find(": failed to open file: ") != std::string::npos) << l;
  }
}

TEST(Decode, DuplicatesNameTheFirstPath) {
  TempDir d;
  const std::string a = d / "a.wav", b = d / "b.wav";
  WriteWav(a, 1000, 1);
  WriteWav(b, 1000, 1);
  auto s = RunStage(Context::Background(), Workers(1), {a, b, a});
  EXPECT_EQ(Paths(s.jobs), std::vector<std::string>{a});
  EXPECT_EQ(s.err, fmt::format("skip {}: same content as {}\nskip {}: same content as {}\n", b, a, a, a));

  // Already embedded: every copy is dropped without a line.
  s = RunStage(Context::Background(), Workers(1), {a, b, a}, {Hash(a)});
  EXPECT_TRUE(s.jobs.empty());
  EXPECT_EQ(s.err, "");
}

TEST(Decode, FailedFirstCopyKeepsItsClaim) {
  TempDir d;
  // ffmpeg that fails for paths containing "bad", whatever their content.
  const std::string ff = d / "ffmpeg";
  WriteFile(ff, "#!/bin/sh\ncase \"$*\" in *bad*) echo broken >&2; exit 1;; esac\nexec ffmpeg \"$@\"\n");
  ::chmod(ff.c_str(), 0755);
  const std::string bad = d / "1bad.wav", good = d / "2good.wav";
  WriteWav(bad, 1000, 3);
  WriteWav(good, 1000, 3);
  Options o = Workers(1);
  o.FFmpeg = ff;
  auto s = RunStage(Context::Background(), o, {bad, good});
  EXPECT_TRUE(s.jobs.empty());
  EXPECT_EQ(s.err, fmt::format("skip {}: ffmpeg: exit status 1: broken\n\nskip {}: same content as {}\n", bad,
                               good, bad));
}

TEST(Decode, FileChangedBetweenHashAndDecodeIsSkipped) {
  TempDir d;
  const std::string other = d / "other", same_size = d / "same-size";
  WriteWav(other, 2000, 90);
  WriteWav(same_size, 1000, 91);
  // ffmpeg that changes its input first, as a copy still in progress or a replacement would; for
  // "gone" it removes the file once it has decoded it.
  const std::string ff = d / "ffmpeg";
  WriteFile(ff, "#!/bin/sh\n"
                "prev=\n"
                "for a in \"$@\"; do [ \"$prev\" = -i ] && in=${a#file:}; prev=$a; done\n"
                "case \"$in\" in\n"
                "  *grow*) printf more >> \"$in\" ;;\n"
                "  *swap*) cp '" + other + "' \"$in.new\" && mv \"$in.new\" \"$in\" ;;\n"
                "  *rewrite*) cp '" + same_size + "' \"$in\" ;;\n"
                "  *gone*) ffmpeg \"$@\"; s=$?; rm \"$in\"; exit $s ;;\n"
                "esac\n"
                "exec ffmpeg \"$@\"\n");
  ::chmod(ff.c_str(), 0755);
  std::vector<std::string> files;
  for (std::string name : {"1grow", "2swap", "3rewrite", "4gone", "5same"}) {
    files.push_back(d / (name + ".wav"));
    WriteWav(files.back(), 1000, static_cast<uint32_t>(files.size()));
    // Written long ago: an in-place rewrite of the same size shows in the modification time.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, files.back().c_str(), past, 0), 0);
  }
  Options o = Workers(1);
  o.FFmpeg = ff;
  auto s = RunStage(Context::Background(), o, files);
  EXPECT_EQ(Paths(s.jobs), std::vector<std::string>{files[4]});
  const std::string changed = ": changed while it was read; run again once it is complete";
  EXPECT_EQ(Lines(s.err), (std::vector<std::string>{
                              "skip " + files[0] + changed,
                              "skip " + files[1] + changed,
                              "skip " + files[2] + changed,
                              "skip " + files[3] + ": after decoding: stat " + files[3] + ": No such file or directory",
                          }));
}

TEST(Decode, PerFileErrorsDoNotStopTheStage) {
  TempDir d;
  const std::string empty = d / "empty.wav", missing = d / "missing.wav", ok = d / "ok.wav";
  WriteWav(empty, 0, 0);
  WriteWav(ok, 1000, 4);
  // A Latin-1 name: the database could not store it. Same content as ok.wav, listed first: it is
  // refused before hashing, so it claims nothing and ok.wav is embedded.
  const std::string latin1 = d / "caf\xe9.wav";
  WriteWav(latin1, 1000, 4);
  auto s = RunStage(Context::Background(), Workers(1), {latin1, empty, missing, ok});
  EXPECT_EQ(Paths(s.jobs), std::vector<std::string>{ok});
  auto lines = Lines(s.err);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "skip " + latin1 + ": path is not valid UTF-8");
  EXPECT_EQ(lines[1], "skip " + empty + ": no audio");
  EXPECT_TRUE(lines[2].starts_with("skip " + missing + ": failed to open file: ")) << lines[2];
}

TEST(Decode, EmptyListClosesTheQueue) {
  auto s = RunStage(Context::Background(), Workers(3), {});
  EXPECT_TRUE(s.jobs.empty());
  EXPECT_EQ(s.err, "");
}

TEST(Decode, JobsQueueCapacityIsTheWorkerOption) {
  auto ctx = Context::Background();
  ctx->Cancel();  // nothing is handed out, or very little
  for (auto [w, cap] : {std::pair<int64_t, size_t>{0, 0}, {-2, 0}, {4, 4}}) {
    Jobs jobs = *decodeAll(ctx, Workers(w), decodeInput{std::make_shared<const std::vector<std::string>>(),
                                                       newClaims(nullptr), nullptr});
    EXPECT_EQ(jobs.Cap(), cap);
    while (jobs.Recv()) {
    }
  }
}

TEST(Decode, CancellationWhileWorkersWaitOnAFullQueue) {
  TempDir d;
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(d / fmt::format("{}.wav", i));
    WriteWav(files.back(), 1000, static_cast<uint32_t>(10 + i));
  }
  auto root = Context::Background();
  auto ctx = Context::WithCancel(root);
  Jobs jobs = *decodeAll(ctx, Workers(2), decodeInput{std::make_shared<const std::vector<std::string>>(files),
                                                     newClaims(nullptr), nullptr});
  jobs.WaitBlockedSenders(2);  // two jobs queued, both workers waiting to place one more
  EXPECT_EQ(jobs.Len(), 2u);
  root->Cancel();
  // Every task ends and the queue closes; what was queued (and whatever a coin let through)
  // comes out, each file at most once.
  std::vector<std::string> got;
  while (auto j = jobs.Recv()) got.push_back(j->path);
  EXPECT_GE(got.size(), 2u);
  EXPECT_LE(got.size(), files.size());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

TEST(Decode, CancellationBeforeTheFirstPath) {
  TempDir d;
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) {
    files.push_back(d / fmt::format("{}.wav", i));
    WriteWav(files.back(), 100, static_cast<uint32_t>(40 + i));
  }
  auto ctx = Context::Background();
  ctx->Cancel();
  auto s = RunStage(ctx, Workers(1), files);
  // The feeder stops at the first hand-over the cancellation wins; a path or two may slip through.
  EXPECT_LT(s.jobs.size(), files.size());
  EXPECT_EQ(s.err, "");
}

}  // namespace
}  // namespace ruva::pipeline
