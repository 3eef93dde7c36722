/*
 * Runs the whole pipeline on generated WAV files with a fake model and a real DuckDB store, then
 * checks the returned status, the stderr lines and the stored rows. A test sets options and faults
 * and calls Go, which puts the fault-injecting sink between the writer task and the store. Go then
 * winds down decoding, closes the store and reopens the database to count rows. The WAV files are
 * shared by the suite, while each test has its own database, store and context.
 */
#include <duckdb.h>

#include <re2/re2.h>

#include "pipeline/testutil.h"

namespace ruva::pipeline {
namespace {

using testing::CaptureStderr;
using testing::FakeRunner;
using testing::Labels;
using testing::Lines;
using testing::TempDir;
using testing::WriteWav;

// Wraps the store's sink: counts the file rows of every commit, and fails on demand.
class Faults final : public sink {
 public:
  Faults(std::unique_ptr<sink> inner, std::vector<int>& out) : groups(out), in_(std::move(inner)) {}

  int failAppendOfFile = 0;    // fail the first embedding append of the N-th file (1-based)
  int failCommit = 0;          // fail the N-th commit (1-based) without running it
  bool failEveryCommit = false;
  bool failClose = false;
  std::vector<int>& groups;    // file rows added before each commit that ran; outlives the sink

  // A change of hash marks a new file, which works because the writer appends the embeddings of
  // one file in a row. The injected failure comes before the inner append, so no row of that file
  // reaches the store.
  Status AppendEmbedding(std::string_view hash, double start, std::span<const float> vec) override {
    if (hash != last_) {
      last_ = std::string(hash);
      ++files_;
      if (files_ == failAppendOfFile) return Unexpected("append failed");
    }
    return in_->AppendEmbedding(hash, start, vec);
  }
  Status AppendDetection(std::string_view hash, double start, std::string_view label, float conf) override {
    return in_->AppendDetection(hash, start, label, conf);
  }
  void Add(const store::FileRow& row) override {
    ++added_;
    in_->Add(row);
  }
  // An injected failure leaves added_ and the inner sink untouched, so the next commit that runs
  // carries the same rows. Commits with no new file are not recorded, as the run ends with a
  // commit even when nothing is pending.
  Status Commit() override {
    ++commits_;
    if (failEveryCommit || commits_ == failCommit) return Unexpected("commit failed");
    auto st = in_->Commit();
    if (st && added_ > 0) groups.push_back(added_);
    if (st) added_ = 0;
    return st;
  }
  // Closes the inner sink even when a failure is to be reported, so the store's writer is not left
  // open.
  Status Close() override {
    auto st = in_->Close();
    if (failClose) return Unexpected("close failed");
    return st;
  }

 private:
  std::unique_ptr<sink> in_;
  std::string last_;
  int files_ = 0;
  int added_ = 0;
  int commits_ = 0;
};

// Counts from the finished database, read after the store is closed.
struct Db {
  int64_t files = 0, embeddings = 0, detections = 0;
  int64_t incomplete = 0;  // file rows whose segments differ from their embedding rows
  int64_t orphans = 0;     // data rows without a file row
};

// The error text belongs to the result, so it is read before the result is destroyed. The -1 on
// failure matches no real count.
int64_t Count(duckdb_connection c, const std::string& sql) {
  duckdb_result r;
  if (duckdb_query(c, sql.c_str(), &r) != DuckDBSuccess) {
    ADD_FAILURE() << sql << ": " << duckdb_result_error(&r);
    duckdb_destroy_result(&r);
    return -1;
  }
  int64_t v = duckdb_value_int64(&r, 0, 0);
  duckdb_destroy_result(&r);
  return v;
}

Db Read(const std::string& path) {
  Db out;
  duckdb_database db;
  duckdb_connection c;
  duckdb_config cfg;
  duckdb_create_config(&cfg);
  duckdb_set_config(cfg, "threads", "1");
  char* err = nullptr;
  if (duckdb_open_ext(path.c_str(), &db, cfg, &err) != DuckDBSuccess) {
    ADD_FAILURE() << "open " << path << ": " << (err ? err : "");
    duckdb_free(err);
    duckdb_destroy_config(&cfg);
    return out;
  }
  duckdb_destroy_config(&cfg);
  duckdb_connect(db, &c);
  out.files = Count(c, "SELECT count(*) FROM file");
  out.embeddings = Count(c, "SELECT count(*) FROM embedding");
  out.detections = Count(c, "SELECT count(*) FROM detection");
  // A file row with segments but no embedding rows counts as incomplete too, since the subquery
  // then gives 0.
  out.incomplete = Count(c,
                         "SELECT count(*) FROM file f WHERE f.segments <> "
                         "(SELECT count(*) FROM embedding e WHERE e.xxh64_hash = f.xxh64_hash)");
  out.orphans = Count(c,
                      "SELECT (SELECT count(*) FROM embedding WHERE xxh64_hash NOT IN (SELECT xxh64_hash FROM file))"
                      " + (SELECT count(*) FROM detection WHERE xxh64_hash NOT IN (SELECT xxh64_hash FROM file))");
  duckdb_disconnect(&c);
  duckdb_close(&db);
  return out;
}

// Windows of file i: 1 to 4, so that batches mix files.
int64_t Samples(int i) { return 100000 + (i % 4) * 80000; }
// Must agree with Samples for 160000-sample windows every 80000 samples, where a part-filled last
// window counts. For i = 1, 180000 samples give a window at 0 and another at 80000 for the last
// 20000: 1 + 1 = 2.
int64_t Windows(int i) { return 1 + (i % 4); }

class RunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    files_ = new std::vector<std::string>();
    for (int i = 0; i < 60; ++i) {
      files_->push_back(*dir_ / fmt::format("rec{:02}.wav", i));
      WriteWav(files_->back(), Samples(i), static_cast<uint32_t>(1000 + i));
    }
  }
  static void TearDownTestSuite() {
    delete files_;
    delete dir_;
  }

  void SetUp() override {
    // One DuckDB thread: its own worker threads synchronise through atomics that ThreadSanitizer
    // cannot see in the uninstrumented library.
    auto st = store::Store::Open(db_.path() + "/out.duckdb?threads=1", "1GB", "uncompressed");
    ASSERT_TRUE(st) << st.error().message();
    st_ = std::move(*st);
    runner_.conf = [](float, int64_t cls) { return cls == 0 ? 0.75f : 0.01f; };  // one detection a window
    opts_.Workers = 4;
    opts_.Batch = 16;
    opts_.FlushFiles = 25;
  }

  // Runs with the store behind faults; afterwards lets the decode stage wind down and closes the
  // store, so the database can be read.
  Status Go(const std::vector<std::string>& files, std::function<void(Faults&)> setup = nullptr,
            sinkFactory factory = nullptr) {
    if (!factory) {
      factory = [&, setup]() -> Result<std::unique_ptr<sink>> {
        auto in = storeSink(*st_)();
        if (!in) return Unexpected(in.error());
        auto f = std::make_unique<Faults>(std::move(*in), groups_);
        if (setup) setup(*f);
        return std::unique_ptr<sink>(std::move(f));
      };
    }
    // Only a placeholder: run replaces it with a handle to the decode stage's queue.
    Jobs jobs(0);
    CaptureStderr cap;
    Status res = run(ctx_, opts_, factory, runner_, Labels(3), files, {}, {}, &jobs);
    // After a writer error or a give-up the decode tasks can be blocked on a full queue, and they
    // watch only this context. Cancelling releases them, and receiving until the queue is closed
    // and empty waits for the stage to end.
    ctx_->Cancel();
    while (jobs.Recv()) {
    }
    err_ = cap.Stop();
    EXPECT_TRUE(st_->Close());
    st_.reset();
    db = Read(db_.path() + "/out.duckdb");
    // Holds for every test, whatever fault was injected: a file row and its data rows are stored
    // together or not at all.
    EXPECT_EQ(db.incomplete, 0);
    EXPECT_EQ(db.orphans, 0);
    return res;
  }

  static TempDir* dir_;
  static std::vector<std::string>* files_;
  TempDir db_;
  std::unique_ptr<store::Store> st_;
  Context::Ptr ctx_ = Context::WithCancel(Context::Background());
  FakeRunner runner_{3};
  Options opts_;
  std::vector<int> groups_;
  std::string err_;
  Db db;
};

TempDir* RunTest::dir_ = nullptr;
std::vector<std::string>* RunTest::files_ = nullptr;

const std::string kProgress = R"(\d+ segments, \d+\.\d seg/s, \d+\.\d files/min)";
const std::string kRates = R"( in \d+\.\ds \(\d+\.\d seg/s\), )";

// The window counts 1 to 4 repeat 15 times over 60 files, so segs is 15 * 10 = 150. Commits fall
// after files 25 and 50, and the final one takes the other 10.
TEST_F(RunTest, CommitsEveryFlushFilesAndAtTheEnd) {
  int64_t segs = 0;
  for (int i = 0; i < 60; ++i) segs += Windows(i);
  ASSERT_TRUE(Go(*files_));
  auto lines = Lines(err_);
  ASSERT_EQ(lines.size(), 3u) << err_;
  EXPECT_TRUE(RE2::FullMatch(lines[0], "25 files, " + kProgress)) << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], "50 files, " + kProgress)) << lines[1];
  EXPECT_TRUE(RE2::FullMatch(lines[2], fmt::format("done: 60 files, {} segments{}0 failed", segs, kRates))) << lines[2];
  EXPECT_EQ(groups_, (std::vector<int>{25, 25, 10}));
  EXPECT_EQ(db.files, 60);
  EXPECT_EQ(db.embeddings, segs);
  EXPECT_EQ(db.detections, segs);
}

// Six files are added before the seventh fails, too few for a periodic commit at 25. The writer
// then only drains its queue, and the final commit stores the six.
TEST_F(RunTest, AppendFailureStopsTheWriter) {
  auto res = Go(*files_, [](Faults& f) { f.failAppendOfFile = 7; });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "append failed");
  auto lines = Lines(err_);
  ASSERT_EQ(lines.size(), 1u) << err_;
  EXPECT_TRUE(lines[0].starts_with("done: 6 files, ")) << lines[0];
  EXPECT_EQ(groups_, std::vector<int>{6});  // the final commit
  EXPECT_EQ(db.files, 6);
}

// The fifth file triggers commit 1, which fails, and the writer skips the files after it. The
// final commit is the second one and succeeds with the five pending files, yet the first error is
// still returned.
TEST_F(RunTest, FinalCommitRepairsAFailedPeriodicCommit) {
  opts_.FlushFiles = 5;
  std::vector<std::string> twelve(files_->begin(), files_->begin() + 12);
  auto res = Go(twelve, [](Faults& f) { f.failCommit = 1; });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "commit failed");
  auto lines = Lines(err_);
  ASSERT_EQ(lines.size(), 1u) << err_;  // no progress line after a failed commit
  EXPECT_TRUE(lines[0].starts_with("done: 5 files, ")) << lines[0];
  EXPECT_EQ(db.files, 5);  // stored, although the run failed
}

TEST_F(RunTest, EmptyFileList) {
  ASSERT_TRUE(Go({}));
  EXPECT_TRUE(RE2::FullMatch(err_, R"(done: 0 files, 0 segments in \d+\.\ds \(0\.0 seg/s\), 0 failed\n)")) << err_;
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(db.files, 0);
}

// At batch 1 a file fails with its first window and the rest of it is not run, so each file costs
// one failed run. The 51st exceeds MaxFailedBatches, which gives 51 skip lines plus the summary.
// The errors of the run, the commit and the close follow in that order.
TEST_F(RunTest, ErrorsJoinedInOrder) {
  opts_.Batch = 1;
  runner_.fails = [](int) { return true; };
  auto res = Go(*files_, [](Faults& f) {
    f.failEveryCommit = true;
    f.failClose = true;
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "51 batches failed, giving up: boom 51\ncommit failed\nclose failed");
  auto members = res.error().members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].message(), "51 batches failed, giving up: boom 51");
  auto lines = Lines(err_);
  ASSERT_EQ(lines.size(), 52u);
  EXPECT_TRUE(lines[50].ends_with(": inference: boom 51 (51 failed)")) << lines[50];
  EXPECT_TRUE(lines[51].starts_with("done: 0 files, 0 segments in ")) << lines[51];
  EXPECT_TRUE(lines[51].ends_with(", 51 failed")) << lines[51];
}

// consume returns before it starts the pump, so there is no model run and no summary line, though
// decoding has already begun and Go still has to wind it down.
TEST_F(RunTest, NewWriterFailureIsReturnedUnchanged) {
  auto res = Go(*files_, nullptr, [] { return Result<std::unique_ptr<sink>>(Unexpected("no writer")); });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "no writer");
  EXPECT_EQ(err_.find("done:"), std::string::npos) << err_;
  EXPECT_TRUE(runner_.calls().empty());
}

// Cancelling is not an error, so the run succeeds and makes its final commit. How many queued jobs
// the pump still takes varies, so the expected counts are read from the summary line. All 150
// windows would need ten runs at batch 16.
TEST_F(RunTest, InterruptCommitsWhatWasWritten) {
  runner_.onRun = [this](int call) {
    if (call == 3) ctx_->Cancel();
  };
  ASSERT_TRUE(Go(*files_));
  auto lines = Lines(err_);
  ASSERT_FALSE(lines.empty());
  int64_t files = 0, segs = 0;
  ASSERT_TRUE(RE2::FullMatch(lines.back(), R"(done: (\d+) files, (\d+) segments.*, 0 failed)", &files, &segs))
      << lines.back();
  EXPECT_EQ(db.files, files);
  EXPECT_EQ(db.embeddings, segs);
  EXPECT_GT(db.files, 0);
  EXPECT_LT(db.files, 60);
}

}  // namespace
}  // namespace ruva::pipeline
