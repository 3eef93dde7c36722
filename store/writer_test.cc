/*
 * Runs the store's writer and its ledger against a real DuckDB file and reads the tables back with
 * SQL. Embeddings and detections go through the writer, which buffers them until a flush or close.
 * File rows wait in the ledger, whose commit flushes the writer first and then stores the waiting
 * rows as one group, so a file row never stands for data that failed to arrive. Much of the code
 * drives failures, by broken constraints, an injected refusal or fake connections, and checks both
 * the error text and what the tables hold afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "store/invariants.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "store/test_util.h"

namespace ruva::store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Int;
using testing::MustExec;
using testing::Text;

// Distinct, reproducible floats of every kind but NaN: tiny, huge, negative, signed zero.
std::vector<float> vectorFor(uint32_t seed) {
  std::vector<float> v(EmbeddingDim);
  // The seed picks the starting state, so equal seeds give equal vectors and a test can rebuild
  // the expected values instead of keeping them. Unsigned arithmetic wraps, which the generator
  // relies on.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& f : v) {
    // NaN is drawn again because its payload bits need not survive the conversion to double and
    // back that the read-back test makes.
    do {
      x = x * 1664525u + 1013904223u;
      f = std::bit_cast<float>(x);
    } while (std::isnan(f));
  }
  // Set after the loop, so these two patterns are in the vector whatever the seed.
  v[0] = -0.0f;
  v[1] = 1e-45f;  // the smallest subnormal
  return v;
}

// Padded to 16 hex digits, so sorting the text sorts by i: hashOf(1) is "000000000abc0001". The
// tests that order by hash depend on this.
std::string hashOf(int i) { return fmt::format("{:016x}", 0xabc0000 + i); }

class WriterTest : public testing::TempDirTest {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests use st_ and w_ without
  // checking them.
  void SetUp() override {
    TempDirTest::SetUp();
    auto st = Store::Open(Path("out.duckdb"), "", "uncompressed");
    ASSERT_TRUE(st) << st.error().message();
    st_ = std::move(*st);
    auto w = st_->NewWriter(Context::Background());
    ASSERT_TRUE(w) << w.error().message();
    w_ = std::move(*w);
  }
  db::DB& DB() { return StoreAccess::DB(*st_); }
  // Queries through the store's pool while the writer holds a connection of its own, so rows still
  // in the writer's buffers are not counted.
  int64_t Count(std::string_view table) { return Int(DB(), fmt::format("SELECT count(*) FROM {}", table)); }
  // Appends the rows of one file: n windows, one detection per window.
  void AppendFile(const std::string& hash, int windows) {
    // Windows start at 0, 2.5, 5 and so on. The vector depends on k alone, so two files get the
    // same values. A failed ASSERT returns from this helper only; the calling test goes on.
    for (int k = 0; k < windows; ++k) {
      ASSERT_TRUE(w_->AppendEmbedding(hash, k * 2.5, vectorFor(k)));
      ASSERT_TRUE(w_->AppendDetection(hash, k * 2.5, "Turdus merula_Common Blackbird", 0.5f));
    }
  }
  static FileRow Row(const std::string& hash, const std::string& path = "/data/a.wav", std::string id = "") {
    // The segment count is fixed at 3, whatever was appended. The tests that check kInvariants
    // commit files of exactly three windows.
    return FileRow{hash, std::move(id), path, 7.5, 3};
  }

  // Declared before w_ so that the writer is destroyed first, while its store still exists.
  std::unique_ptr<Store> st_;
  std::unique_ptr<Writer> w_;
};

TEST_F(WriterTest, EmbeddingsReadBackAsAppended) {
  // More rows than one data chunk holds, so full chunks and a partial one reach the table.
  constexpr int kRows = 2 * 2048 + 5;
  // 4101 rows: two chunks of 2048 and a rest of five. The first three carry varied bit patterns,
  // the others their row number in each element, which a short query can check.
  for (int r = 0; r < kRows; ++r) {
    std::vector<float> v(EmbeddingDim, static_cast<float>(r));
    if (r < 3) v = vectorFor(r);
    ASSERT_TRUE(w_->AppendEmbedding(hashOf(r % 7), r * 2.5, v));
  }
  ASSERT_TRUE(w_->Flush());
  EXPECT_EQ(Count("embedding"), kRows);
  // DuckDB arrays count from 1, so embedding[1] is the first value. Multiples of 2.5 are exact in
  // a double, so dividing the start by 2.5 gives back the row number.
  EXPECT_EQ(Int(DB(), "SELECT count(*) FROM embedding WHERE embedding[1] <> start_s / 2.5 AND start_s >= 7.5"), 0);
  // Row 4100 is the last one, in the partial chunk; 4100 % 7 is 5.
  EXPECT_EQ(Text(DB(), "SELECT xxh64_hash FROM embedding WHERE start_s = 2.5 * 4100"), hashOf(4100 % 7));

  // The two unnests advance together, so i is the zero-based position of v in its vector. The
  // limit 7.5 selects rows 0 to 2, the ones built by vectorFor.
  auto rows = DB().Query(
      "SELECT start_s, unnest(range(1280)) AS i, unnest(embedding::FLOAT[]) AS v FROM embedding "
      "WHERE start_s < 7.5 ORDER BY start_s, i");
  ASSERT_TRUE(rows) << rows.error().message();
  int64_t n = 0;
  while (rows->Next()) {
    double start = 0, v = 0;
    int64_t i = 0;
    ASSERT_TRUE(rows->Scan(start, i, v));
    float want = vectorFor(static_cast<uint32_t>(start / 2.5))[static_cast<size_t>(i)];
    // Compares bits, since -0.0f == 0.0f would hide a lost sign. Going from float to double and
    // back changes no value that is not NaN.
    ASSERT_EQ(std::bit_cast<uint32_t>(static_cast<float>(v)), std::bit_cast<uint32_t>(want)) << start << " " << i;
    ++n;
  }
  EXPECT_TRUE(rows->Err());
  // The loop checks only what arrives; the count shows that all 3840 values did.
  EXPECT_EQ(n, 3 * EmbeddingDim);
}

TEST_F(WriterTest, DetectionsReadBackAsAppended) {
  ASSERT_TRUE(w_->AppendDetection(hashOf(1), 0, "Erithacus rubecula_European Robin", 0.0f));
  ASSERT_TRUE(w_->AppendDetection(hashOf(1), 2.5, "Parus major_Great Tit", 1.0f));  // bounds inclusive
  ASSERT_TRUE(w_->AppendDetection(hashOf(2), 5.0, "Grus grus_Common Crane (Kranich)", 0.125f));
  ASSERT_TRUE(w_->Flush());
  auto rows = DB().Query("SELECT xxh64_hash, start_s, label, confidence FROM detection ORDER BY start_s");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string h, label;
    double start = 0, conf = 0;
    ASSERT_TRUE(rows->Scan(h, start, label, conf));
    // The confidences 0, 0.125 and 1 are exact in a float, so they print without stray digits
    // after widening to double.
    got.push_back(fmt::format("{} {} {} {}", h, start, label, conf));
  }
  EXPECT_THAT(got, ::testing::ElementsAre("000000000abc0001 0 Erithacus rubecula_European Robin 0",
                                          "000000000abc0001 2.5 Parus major_Great Tit 1",
                                          "000000000abc0002 5 Grus grus_Common Crane (Kranich) 0.125"));
}

TEST_F(WriterTest, AppendRefusesWhatCannotBeStored) {
  // One value short. Such a refusal leaves the writer usable: Close below still succeeds, unlike
  // after a refused chunk.
  auto shortVec = w_->AppendEmbedding(hashOf(1), 0, std::vector<float>(1279));
  ASSERT_FALSE(shortVec);
  EXPECT_EQ(shortVec.error().message(), "embedding has 1279 values, want 1280");
  // The byte c3 opens a two-byte sequence, and 28, an opening parenthesis, cannot continue it. The
  // message shows the first byte as an escape and the second as itself.
  auto label = w_->AppendDetection(hashOf(1), 0, "bad \xc3\x28", 0.5f);
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().message(), R"(label is not valid UTF-8: "bad \xc3(")");
  // Nothing half-appended is left behind.
  ASSERT_TRUE(w_->Close());
  EXPECT_EQ(Count("embedding"), 0);
  EXPECT_EQ(Count("detection"), 0);
}

TEST_F(WriterTest, CloseStoresBufferedRowsAndHandsBackTheConnection) {
  AppendFile(hashOf(1), 3);
  EXPECT_EQ(Count("embedding"), 0);
  // Read while the writer is still open; the one extra idle connection after Close is the
  // writer's.
  size_t idle = DB().pool().Idle();
  ASSERT_TRUE(w_->Close());
  EXPECT_EQ(DB().pool().Idle(), idle + 1);
  EXPECT_EQ(Count("embedding"), 3);
  EXPECT_EQ(Count("detection"), 3);
  auto after = w_->AppendEmbedding(hashOf(1), 0, vectorFor(0));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "writer is closed");
}

TEST_F(WriterTest, FailingEmbeddingCloseStopsThere) {
  // The append succeeds because the constraint is checked only when the buffered rows reach the
  // table, here in Close.
  ASSERT_TRUE(w_->AppendEmbedding(hashOf(1), -2.5, vectorFor(0)));  // breaks CHECK (start_s >= 0)
  ASSERT_TRUE(w_->AppendDetection(hashOf(1), 0, "x", 0.5f));
  size_t idle = DB().pool().Idle();
  auto s = w_->Close();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("CHECK constraint failed on table embedding"));
  // The connection was not handed back, and the detection appender was not closed, so its row
  // is not stored.
  EXPECT_EQ(DB().pool().Idle(), idle);
  EXPECT_EQ(Count("detection"), 0);
  // Destroying the writer after the failed Close must drop the buffered rows, not write them late.
  w_.reset();
  EXPECT_EQ(Count("detection"), 0);
  EXPECT_EQ(Count("embedding"), 0);
}

TEST_F(WriterTest, CommitWithNothingPendingDoesNothing) {
  AppendFile(hashOf(1), 2);
  Ledger l = NewLedger(*st_, *w_);
  // With no file row added, Commit returns success without touching the writer, so the two windows
  // stay buffered.
  ASSERT_TRUE(l.Commit());
  EXPECT_EQ(Count("embedding"), 0);  // not flushed
  EXPECT_EQ(Count("file"), 0);
}

TEST_F(WriterTest, CommitStoresDataThenFileRows) {
  Ledger l(*st_, *w_);
  AppendFile(hashOf(1), 3);
  // The three paths cover how file_name is derived: "/data/site 1/rec.WAV" gives "rec.WAV",
  // "rel/dir/" loses its trailing slash and gives "dir", and a bare name stays as it is. An empty
  // identifier is stored as NULL.
  l.Add(Row(hashOf(1), "/data/site 1/rec.WAV", "T-17"));
  AppendFile(hashOf(2), 3);
  l.Add(Row(hashOf(2), "rel/dir/", ""));
  AppendFile(hashOf(3), 3);
  l.Add(Row(hashOf(3), "plain.wav", ""));
  EXPECT_EQ(l.Pending(), 3u);
  ASSERT_TRUE(l.Commit());
  EXPECT_EQ(l.Pending(), 0u);
  EXPECT_EQ(Count("embedding"), 9);
  EXPECT_EQ(Count("detection"), 9);

  auto rows = DB().Query(
      "SELECT xxh64_hash, coalesce(tolmar_id, '<null>'), file_name, path, duration_s, segments FROM file "
      "ORDER BY xxh64_hash");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string h, id, name, path;
    double dur = 0;
    int64_t seg = 0;
    ASSERT_TRUE(rows->Scan(h, id, name, path, dur, seg));
    got.push_back(fmt::format("{}|{}|{}|{}|{}|{}", h, id, name, path, dur, seg));
  }
  EXPECT_THAT(got, ::testing::ElementsAre("000000000abc0001|T-17|rec.WAV|/data/site 1/rec.WAV|7.5|3",
                                          "000000000abc0002|<null>|dir|rel/dir/|7.5|3",
                                          "000000000abc0003|<null>|plain.wav|plain.wav|7.5|3"));
  // Each row carries the time read for it, in the order of the rows.
  EXPECT_EQ(Int(DB(), "SELECT count(DISTINCT processed_at) FROM file"), 3);
  // Numbers the rows once by time and once by hash. The hashes ascend in the order of the Add
  // calls, so a mismatch would mean a time was given to the wrong row.
  EXPECT_EQ(Int(DB(), "SELECT count(*) FROM (SELECT xxh64_hash, row_number() OVER (ORDER BY processed_at) AS a, "
                      "row_number() OVER (ORDER BY xxh64_hash) AS b FROM file) WHERE a <> b"),
            0);
  auto done = st_->Done();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->size(), 3u);
}

TEST_F(WriterTest, FailedFlushBeginsNoTransactionAndKeepsPending) {
  Ledger l(*st_, *w_);
  AppendFile(hashOf(1), 2);
  // The two valid embeddings buffered before it fail along with it, which is why the count below
  // is 0 and not 2.
  ASSERT_TRUE(w_->AppendEmbedding(hashOf(1), -1, vectorFor(0)));  // breaks the CHECK at the flush
  l.Add(Row(hashOf(1)));
  auto s = l.Commit();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("Failed to append: CHECK constraint failed on table embedding"));
  // The group stays in the ledger after a failure, so the caller can see that nothing of it was
  // stored.
  EXPECT_EQ(l.Pending(), 1u);
  EXPECT_EQ(Count("embedding"), 0);
  EXPECT_EQ(Count("detection"), 0);  // det was not flushed
  EXPECT_EQ(Count("file"), 0);
  // The appender kept the rows: the next flush fails the same way, unchanged.
  auto again = w_->Flush();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), s.error().message());
}

TEST_F(WriterTest, GroupWithABadThirdRowStoresNone) {
  // A row already in `file` for the duplicate-key case.
  MustExec(DB(), "INSERT INTO file VALUES ('00000000000000ff', 'T-9', 'x.wav', 'x.wav', 1, 1, now())");
  struct Case {
    const char* name;
    FileRow third;
    const char* message;
  };
  // Each third row breaks one rule: two CHECK constraints, then the two unique columns, against
  // the row inserted above. "uplicate key" leaves out the first letter so that either case
  // matches.
  const Case cases[] = {
      {"short hash", FileRow{"abc", "", "c.wav", 1, 1}, "CHECK constraint failed on table file"},
      {"zero duration", FileRow{hashOf(3), "", "c.wav", 0, 1}, "CHECK constraint failed on table file"},
      {"hash present", FileRow{"00000000000000ff", "", "c.wav", 1, 1}, "uplicate key"},
      {"identifier used", FileRow{hashOf(3), "T-9", "c.wav", 1, 1}, "uplicate key"},
  };
  // The cases share one store and writer. That works because each failed group is rolled back,
  // leaving only the inserted row for the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l(*st_, *w_);
    l.Add(Row(hashOf(1)));
    l.Add(Row(hashOf(2)));
    l.Add(c.third);
    // A valid row after the bad one, so the group is tested on both sides of the failure.
    l.Add(Row(hashOf(4)));
    auto s = l.Commit();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(c.message));
    // The statement's own error: the rollback succeeded, so nothing is joined to it.
    EXPECT_THAT(s.error().message(), ::testing::Not(HasSubstr("\n")));
    EXPECT_TRUE(s.error().members().empty());
    EXPECT_EQ(l.Pending(), 4u);
    EXPECT_EQ(Count("file"), 1);
    // A later commit tries the whole group again.
    auto again = l.Commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), s.error().message());
    EXPECT_EQ(Count("file"), 1);
  }
}

// What a run killed between a flush and its file rows leaves: rows of a recording without a file
// row. Removed before the resume set is read, so the recording is stored once when done again.
TEST_F(WriterTest, UnfinishedRecordingsAreRemoved) {
  ASSERT_TRUE(st_->RecordModel("m.onnx", EmbeddingDim, 5.0, 2.5, 32000));
  {
    Ledger l(*st_, *w_);
    AppendFile(hashOf(1), 3);
    l.Add(Row(hashOf(1)));
    ASSERT_TRUE(l.Commit());
  }
  // Leaves three recordings without a file row: 3 + 2 + 0 embeddings and 3 + 2 + 1 detections, the
  // 5 and 6 expected below. The last is known only from a detection, so looking through embeddings
  // alone would miss it.
  AppendFile(hashOf(2), 3);
  AppendFile(hashOf(3), 2);
  ASSERT_TRUE(w_->AppendDetection(hashOf(4), 0, "only a detection", 0.5f));
  ASSERT_TRUE(w_->Flush());
  ASSERT_TRUE(w_->Close());
  w_.reset();

  auto removed = st_->RemoveUnfinished();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->recordings, 3);
  EXPECT_EQ(removed->embeddings, 5);
  EXPECT_EQ(removed->detections, 6);
  EXPECT_EQ(Count("embedding"), 3);  // the stored recording keeps its rows
  EXPECT_EQ(Count("detection"), 3);

  // A second call finds nothing, so the removal can be repeated at each start.
  auto again = st_->RemoveUnfinished();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recordings, 0);
  EXPECT_EQ(again->embeddings, 0);
  EXPECT_EQ(again->detections, 0);

  // The next run stores the recording again, once.
  auto w = st_->NewWriter(Context::Background());
  ASSERT_TRUE(w);
  w_ = std::move(*w);
  Ledger l(*st_, *w_);
  AppendFile(hashOf(2), 3);
  l.Add(Row(hashOf(2)));
  ASSERT_TRUE(l.Commit());
  // Each invariant is a query that counts violations, so 0 means it holds.
  for (const Invariant& inv : kInvariants) EXPECT_EQ(Int(DB(), inv.countSQL), 0) << inv.name;
  EXPECT_EQ(Count("embedding"), 6);
}

// A chunk that DuckDB refuses takes its rows with it. Nothing may be committed after that: a file
// row of the group would claim rows that are not there, and the recording would never be redone.
class RefusedChunkTest : public WriterTest, public ::testing::WithParamInterface<bool> {};

// The refusal is injected once, yet every later call must return the same text: the writer has to
// remember the first error, since the lost rows cannot be flushed again.
TEST_P(RefusedChunkTest, FailsEveryLaterFlushAndClose) {
  const std::string refused = "Out of Memory Error: injected";
  const bool atFullChunk = GetParam();
  {
    Ledger l(*st_, *w_);
    AppendFile(hashOf(1), 3);
    l.Add(Row(hashOf(1)));
    ASSERT_TRUE(l.Commit());

    StoreAccess::FailNextHandOff(*w_, Error(refused));
    if (atFullChunk) {
      // A file that fills the chunk; the next file's first row hands it over.
      for (int k = 0; k < 2048; ++k) ASSERT_TRUE(w_->AppendEmbedding(hashOf(2), k * 2.5, vectorFor(k)));
      // This file's rows are in the chunk about to be lost, while its file row is already pending.
      // The commit further down must not store it.
      l.Add(Row(hashOf(2)));
      auto s = w_->AppendEmbedding(hashOf(3), 0, vectorFor(0));
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), refused);
    } else {
      // Three rows do not fill a chunk, so here the hand-over happens in the flush that Commit
      // makes.
      AppendFile(hashOf(2), 3);
      l.Add(Row(hashOf(2)));
      auto c = l.Commit();
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), refused);
    }
    auto later = w_->AppendEmbedding(hashOf(4), 0, vectorFor(0));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), refused);
    auto again = l.Commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), refused);
    auto flush = w_->Flush();
    ASSERT_FALSE(flush);
    EXPECT_EQ(flush.error().message(), refused);
    auto close = w_->Close();
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().message(), refused);
    w_.reset();

    auto done = st_->Done();
    ASSERT_TRUE(done);
    // Only the recording committed before the refusal counts as done, so the others would be
    // processed again.
    EXPECT_EQ(*done, ResumeSet{hashOf(1)});
    for (const Invariant& inv : kInvariants) EXPECT_EQ(Int(DB(), inv.countSQL), 0) << inv.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Where, RefusedChunkTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "AtAFullChunk" : "AtACommit"; });

// Two fakes for two separate checks: the first is not a driver connection at all, the second is
// one but not DuckDB's. Their names and namespace appear in the expected messages, so renaming
// them changes the test.
struct NotADriver : db::RawConn {};
struct OtherDriver : db::DriverConn {};

template <typename T>
std::unique_ptr<Store> storeOf() {
  // Builds the store around a connector that makes a T, bypassing Store::Open and any database
  // file.
  return StoreAccess::Make(
      db::DB::WithConnector([]() -> Result<std::unique_ptr<db::RawConn>> { return std::make_unique<T>(); }));
}

TEST(NewWriterTest, GuardsTheDriverConnection) {
  auto notDriver = storeOf<NotADriver>()->NewWriter(Context::Background());
  ASSERT_FALSE(notDriver);
  EXPECT_EQ(notDriver.error().message(),
            "unexpected driver connection ruva::store::(anonymous namespace)::NotADriver");

  auto other = storeOf<OtherDriver>()->NewWriter(Context::Background());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "cannot create a DuckDB appender on a ruva::store::(anonymous namespace)::OtherDriver connection");

  auto ctx = Context::Background();
  ctx->Cancel();
  // OtherDriver would fail with the appender message above; getting the cancellation instead shows
  // that the context is checked first.
  auto cancelled = storeOf<OtherDriver>()->NewWriter(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
}

// Opens no store in SetUp, because the test has to create the database file with its own tables
// beforehand.
class NewWriterFileTest : public testing::TempDirTest {};

TEST_F(NewWriterFileTest, TablesOfOtherShapes) {
  // Accepted by Open, then the appenders find what they can: no table, or other column types.
  std::string path = Path("odd.duckdb");
  {
    // The inner scope closes this database before Store::Open opens the same file.
    auto d = db::DB::Open(path);
    ASSERT_TRUE(d);
    MustExec(**d,
             "CREATE TABLE embedding_model (a INTEGER); CREATE TABLE file (a INTEGER); "
             "CREATE TABLE embedding (h VARCHAR, s DOUBLE, v FLOAT[512]); CREATE SCHEMA o; "
             "CREATE TABLE o.detection (a INTEGER);");
  }
  {
    auto st = Store::Open(path, "", "uncompressed");
    ASSERT_TRUE(st) << st.error().message();
    auto w = (*st)->NewWriter(Context::Background());
    ASSERT_FALSE(w);  // no detection table in the default schema
    EXPECT_THAT(w.error().message(), HasSubstr("detection"));
    MustExec(StoreAccess::DB(**st), "CREATE TABLE detection (h VARCHAR, s DOUBLE, l VARCHAR, c FLOAT)");
    w = (*st)->NewWriter(Context::Background());
    ASSERT_TRUE(w) << w.error().message();
    // Creating the writer succeeded despite the FLOAT[512] column; the mismatch is reported at the
    // first append to that table.
    auto e = (*w)->AppendEmbedding(hashOf(1), 0, vectorFor(0));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(),
              "table embedding has the columns (VARCHAR, DOUBLE, FLOAT[512]), not (VARCHAR, DOUBLE, FLOAT[1280])");
    // The refused embedding does not affect the detection appender. The columns are named h, s, l
    // and c here, so matching goes by type and position, not by name.
    EXPECT_TRUE((*w)->AppendDetection(hashOf(1), 0, "x", 0.5f));
    EXPECT_TRUE((*w)->Close());
  }
}

}  // namespace
}  // namespace ruva::store
