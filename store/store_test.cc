/*
 * Runs the store against real DuckDB databases and checks the settings, rows and exact error texts
 * that come out. Most tests open a database through Store::Open, call one Store method, and then
 * query the handle that StoreAccess exposes, so results are read from DuckDB and not from the
 * store's own answers. Databases the store would not make itself are prepared with MakeDB and
 * closed before the store opens or attaches them. One test starts a second process to hold the
 * file lock, and the catalogue tests share one open output store and check after a call that
 * nothing stayed attached. The row writer and the ledger are not exercised here.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/fd.h"
#include "lib/process.h"
#include "lib/text.h"
#include "store/store_internal.h"
#include "store/test_util.h"

// POSIX leaves this declaration to the program. Holder passes it to posix_spawn so that the child
// gets this process's environment.
extern char** environ;

namespace ruva::store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Int;
using testing::MustExec;
using testing::Text;

// Must match the text in Store::Open word for word, with kTables already filled in as 4. The two
// places left take the path as it was given to Open and the count that the probe found.
constexpr const char* kIncompatible =
    "{} has an incompatible schema: found {} of the 4 tables in ruva store/schema.sql; rebuild it rather than "
    "upgrading in place";

// The fixture of the tests that need a database. MustOpen goes through the store and so makes the
// schema, while MakeDB bypasses it and leaves just what its statements create.
class StoreTest : public testing::TempDirTest {
 protected:
  // Opens path with the default settings, failing the test on an error.
  std::unique_ptr<Store> MustOpen(const std::string& path, const std::string& compression = "uncompressed") {
    // The empty limit means that no SET is run, so DuckDB's own memory limit applies.
    auto st = Store::Open(path, "", compression);
    // EXPECT and not ASSERT, because ASSERT can only return from a void function. On failure the
    // caller receives null and has to check it before use.
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return st ? std::move(*st) : nullptr;
  }
  // A plain DuckDB database at path with these statements run in it.
  void MakeDB(const std::string& path, std::string_view sql) {
    // Opened without the store's defaults and without its schema. A failing ASSERT leaves this
    // helper only; the calling test goes on.
    auto d = db::DB::Open(path);
    ASSERT_TRUE(d) << d.error().message();
    MustExec(**d, sql);
    // Closed so that the statements are in the file and the store can then open or attach it on
    // its own.
    ASSERT_TRUE((*d)->Close());
  }
  static db::DB& DB(Store& st) { return StoreAccess::DB(st); }
};

// ---------------------------------------------------------------------------------------------
// Schema text.

TEST(SchemaTest, EmbeddedTextIsTheFile) {
  // Binary mode keeps line endings as they are, since the comparison is byte for byte. The build
  // supplies the path as SCHEMA_FILE.
  std::ifstream in(SCHEMA_FILE, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(schemaSQL, file.str());
}

TEST(SchemaTest, FourStatementsAndOnlyComments) {
  // Without its line comments the text is exactly four CREATE TABLE statements in order.
  std::string code;
  std::istringstream lines{std::string(schemaSQL)};
  for (std::string line; std::getline(lines, line);) {
    // A line without a comment gives npos, and substr(0, npos) is then the whole line.
    auto dash = line.find("--");
    code += line.substr(0, dash) + "\n";
  }
  std::vector<std::string> stmts;
  std::istringstream parts(code);
  for (std::string s; std::getline(parts, s, ';');) {
    // A part made only of blanks and newlines, such as the one after the last semicolon, gives
    // npos here, so erase empties it and it is not counted.
    s.erase(0, s.find_first_not_of(" \n"));
    if (!s.empty()) stmts.push_back(s);
  }
  ASSERT_EQ(stmts.size(), 4u);
  // The order matters beyond style: when a statement fails, the tables before it stay, as
  // ThirdStatementFailingLeavesTwoTables relies on.
  const char* names[] = {"embedding_model", "file", "embedding", "detection"};
  for (int i = 0; i < 4; ++i) EXPECT_THAT(stmts[i], StartsWith(fmt::format("CREATE TABLE {} (", names[i])));

  // DuckDB finds the same four statements in the whole text, comments included.
  auto d = db::DB::Open(":memory:");
  ASSERT_TRUE(d);
  auto conn = (*d)->Take(Context::Background());
  ASSERT_TRUE(conn);
  duckdb_extracted_statements raw = nullptr;
  // Copied into a string because the C function needs a terminating zero, which a string_view does
  // not promise.
  std::string text(schemaSQL);
  idx_t n = duckdb_extract_statements(static_cast<db::DuckConn&>(conn->Raw()).get(), text.c_str(), &raw);
  // DuckDB wants the extracted statements destroyed whatever the count was, so the handle takes
  // them before the first check.
  db::ExtractedHandle extracted(raw);
  EXPECT_EQ(n, 4u);

  // The alternative layout is there, as comment text.
  EXPECT_THAT(std::string(schemaSQL), HasSubstr("--     CREATE TABLE embedding (\n"));
  EXPECT_THAT(std::string(schemaSQL), HasSubstr("TINYINT[1280]"));
}

// ---------------------------------------------------------------------------------------------
// Open.

TEST_F(StoreTest, NewFileGetsTheFourTables) {
  std::string path = Path("new.duckdb");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_TRUE(std::filesystem::exists(path));
  // The CASE puts the tables in schema order, with detection last through the ELSE, and
  // column_index orders the columns within each table. NOT internal leaves out DuckDB's own
  // catalogue tables.
  auto rows = DB(*st).Query(
      "SELECT table_name, column_name, data_type FROM duckdb_columns() WHERE NOT internal "
      "ORDER BY CASE table_name WHEN 'embedding_model' THEN 0 WHEN 'file' THEN 1 WHEN 'embedding' THEN 2 ELSE 3 END, "
      "column_index");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string t, c, ty;
    ASSERT_TRUE(rows->Scan(t, c, ty));
    got.push_back(t + "." + c + " " + ty);
  }
  // The embedding and detection entries have to agree with embeddingTypes and detectionTypes in
  // the writer, down to the array length 1280. If one side changes alone, the writer's appends are
  // refused with a column mismatch.
  EXPECT_THAT(got, ::testing::ElementsAre(
                       "embedding_model.model VARCHAR", "embedding_model.embedding_dim INTEGER",
                       "embedding_model.window_s DOUBLE", "embedding_model.hop_s DOUBLE",
                       "embedding_model.sample_rate INTEGER", "embedding_model.created_at TIMESTAMP WITH TIME ZONE",
                       "file.xxh64_hash VARCHAR", "file.tolmar_id VARCHAR", "file.file_name VARCHAR",
                       "file.path VARCHAR", "file.duration_s DOUBLE", "file.segments INTEGER",
                       "file.processed_at TIMESTAMP WITH TIME ZONE", "embedding.xxh64_hash VARCHAR",
                       "embedding.start_s DOUBLE", "embedding.embedding FLOAT[1280]", "detection.xxh64_hash VARCHAR",
                       "detection.start_s DOUBLE", "detection.label VARCHAR", "detection.confidence FLOAT"));
  EXPECT_TRUE(st->Close());
}

TEST_F(StoreTest, ReopeningChangesNothing) {
  std::string path = Path("again.duckdb");
  {
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    // One zero followed by the 1279 values of range(1279) makes the 1280 elements that the array
    // column requires.
    MustExec(DB(*st), "INSERT INTO embedding VALUES ('0123456789abcdef', 0, [0]::FLOAT[] || range(1279)::FLOAT[])");
    ASSERT_TRUE(st->Close());
  }
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  // Still 4, so the second Open skipped the schema text. Running it again would have failed,
  // because its CREATE TABLE statements have no IF NOT EXISTS.
  EXPECT_EQ(Int(DB(*st), probeSQL), 4);
  EXPECT_EQ(Int(DB(*st), "SELECT count(*) FROM embedding"), 1);
}

TEST_F(StoreTest, RefusesSomeButNotAllTables) {
  std::string two = Path("two.duckdb");
  // Two of the four names give a count of 2, which is neither 0 (make the schema) nor 4 (accept
  // it). The columns play no part in this.
  MakeDB(two, "CREATE TABLE file (x INTEGER); CREATE TABLE embedding (x INTEGER);");
  auto st = Store::Open(two, "", "uncompressed");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format(kIncompatible, two, 2));

  // Names count in every schema: a fifth `file` elsewhere makes five.
  std::string five = Path("five.duckdb");
  {
    auto made = MustOpen(five);
    ASSERT_TRUE(made);
    // The probe does not filter by schema, so the store's four tables and other.file add up to 5.
    MustExec(DB(*made), "CREATE SCHEMA other; CREATE TABLE other.file (x INTEGER);");
    ASSERT_TRUE(made->Close());
  }
  st = Store::Open(five, "", "uncompressed");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format(kIncompatible, five, 5));
}

// The probe looks at names alone, so Open succeeds here. Wrong columns show up later, for example
// when RecordModel binds its query or when the writer compares column types.
TEST_F(StoreTest, AcceptsFourTablesWhateverTheirColumns) {
  std::string path = Path("odd.duckdb");
  MakeDB(path,
         "CREATE TABLE embedding_model (a INTEGER); CREATE TABLE file (a INTEGER); "
         "CREATE TABLE embedding (a INTEGER); CREATE TABLE detection (a INTEGER);");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  // One column a in each of the four tables: had Open replaced a table, the count would be lower.
  EXPECT_EQ(Int(DB(*st), "SELECT count(*) FROM duckdb_columns() WHERE column_name = 'a'"), 4);
}

TEST_F(StoreTest, ThirdStatementFailingLeavesTwoTables) {
  // A view named embedding is not a table, so the probe finds none; creating the table fails.
  std::string path = Path("view.duckdb");
  MakeDB(path, "CREATE VIEW embedding AS SELECT 1 AS x;");
  auto st = Store::Open(path, "", "uncompressed");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("schema: "));
  EXPECT_THAT(st.error().message(), HasSubstr("embedding"));

  st = Store::Open(path, "", "uncompressed");
  ASSERT_FALSE(st);
  // The first Open ran the schema without a surrounding transaction, so embedding_model and file
  // were kept when the third statement failed. The probe now counts 2, and the file is refused
  // instead of being completed.
  EXPECT_EQ(st.error().message(), fmt::format(kIncompatible, path, 2));
}

// Runs the lock holder on path; it keeps the database open until the pipe to it is closed.
class Holder {
 public:
  // Starts the child with its standard input and output on two pipes. When a pipe or the start
  // fails, pid_ stays or becomes -1, which Ready reports as false.
  explicit Holder(const std::string& path) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    // The child's ends are locals, so this process closes its copies when the constructor returns.
    // With the write end still open here, a child that died early would leave Ready reading
    // forever instead of seeing the end of the pipe.
    UniqueFd inR(in[0]), outW(out[1]);
    toChild_.reset(in[1]);
    fromChild_.reset(out[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
    // The child must not keep the writing end of its own standard input. Otherwise its read would
    // never see the end, and the destructor would wait for it without end.
    posix_spawn_file_actions_addclose(&fa, toChild_.get());
    posix_spawn_file_actions_addclose(&fa, fromChild_.get());
    std::string prog = LOCK_HOLDER;
    // The lock holder insists on exactly one argument, the database path. posix_spawn takes
    // pointers to non-const characters but does not change them, hence the cast.
    char* argv[] = {prog.data(), const_cast<char*>(path.c_str()), nullptr};
    // posix_spawn returns an error number and may leave the pid undefined on failure, so it is set
    // back to -1 to keep the destructor from waiting for a stray process.
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits for the child's "ready" line.
  bool Ready() {
    if (pid_ <= 0) return false;
    char buf[6];
    size_t got = 0;
    // A pipe may deliver the six bytes in pieces, so reading goes on until all are there. A result
    // of 0 means that the child ended first, for instance because it could not open the database.
    while (got < sizeof buf) {
      ssize_t n = read(fromChild_.get(), buf + got, sizeof buf - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return std::string(buf, sizeof buf) == "ready\n";
  }
  ~Holder() {
    // The order matters: closing the pipe ends the child's read loop, after which it closes the
    // database and exits. Waiting first would hang, since the members are destroyed only after
    // this body.
    toChild_.reset();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  UniqueFd toChild_, fromChild_;
};

// Needs a real second process, because DuckDB's file lock works between processes.
TEST_F(StoreTest, FileHeldByAnotherProcess) {
  std::string path = Path("locked.duckdb");
  Holder holder(path);
  // Without this wait the store could open the file before the child has locked it.
  ASSERT_TRUE(holder.Ready());
  auto st = Store::Open(path, "", "uncompressed");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("IO Error: Could not set lock on file"));
}

TEST_F(StoreTest, InMemory) {
  auto st = MustOpen(":memory:");
  ASSERT_TRUE(st);
  EXPECT_EQ(Int(DB(*st), probeSQL), 4);
  // The name must select a database in memory and not create a file called ":memory:" in the
  // working directory.
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

TEST_F(StoreTest, ConnectionStringOptions) {
  // What follows "?" is taken as DuckDB options and not as part of the file name.
  auto st = Store::Open(Path("opts.duckdb") + "?threads=2", "", "uncompressed");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Int(DB(**st), "SELECT current_setting('threads')"), 2);

  auto unknown = Store::Open(Path("opts2.duckdb") + "?bogus=1", "", "uncompressed");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("not recognized: bogus"));
  auto refused = Store::Open(Path("opts3.duckdb") + "?threads=-3", "", "uncompressed");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(invalid value "-3" for DuckDB option "threads")");
  // Nothing before "?" is no file at all, not a database in memory that the run's output would
  // vanish with.
  auto noPath = Store::Open("?threads=2", "", "uncompressed");
  ASSERT_FALSE(noPath);
  EXPECT_EQ(noPath.error().message(),
            R"(invalid connection string "?threads=2": no file path; use ":memory:" for a database in memory)");
  auto memory = Store::Open(":memory:?threads=2", "", "uncompressed");
  ASSERT_TRUE(memory) << memory.error().message();
  EXPECT_EQ(Int(DB(**memory), "SELECT current_setting('threads')"), 2);

  // The path is URL-decoded, and "%.d" is not an escape with two hexadecimal digits. A literal
  // percent sign in a file name therefore cannot be given as it stands.
  auto unparsable = Store::Open(Path("100%.duckdb"), "", "uncompressed");
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error().message(), HasSubstr("invalid URL escape"));
}

TEST_F(StoreTest, MemoryLimits) {
  std::string fresh = "";
  {
    auto st = MustOpen(":memory:");
    ASSERT_TRUE(st);
    // DuckDB derives its default from the machine's memory, so it is read here and compared at the
    // end instead of being written as a constant.
    fresh = Text(DB(*st), "SELECT current_setting('memory_limit')");
  }
  // Decimal units go in and binary ones come out, cut and not rounded to one digit: 100000KB is
  // 100,000,000 bytes, or 95.37 MiB, shown as 95.3.
  const std::pair<std::string, std::string> accepted[] = {
      {"4GB", "3.7 GiB"},     {"4gb", "3.7 GiB"}, {"1.5GiB", "1.5 GiB"},
      {"512MiB", "512.0 MiB"}, {"4 GB", "3.7 GiB"}, {"100000KB", "95.3 MiB"},
  };
  for (const auto& [limit, shown] : accepted) {
    auto st = Store::Open(":memory:", limit, "uncompressed");
    ASSERT_TRUE(st) << limit << ": " << st.error().message();
    EXPECT_EQ(Text(DB(**st), "SELECT current_setting('memory_limit')"), shown) << limit;
  }
  // 100B passes the pattern and reaches DuckDB, which takes it: the probe then runs out of memory.
  auto tiny = Store::Open(":memory:", "100B", "auto");
  ASSERT_FALSE(tiny);
  EXPECT_THAT(tiny.error().message(), StartsWith("probe schema: Out of Memory Error"));

  // The pattern has to match the whole text, so a stray blank or newline at either end is refused
  // too. The case with the quote matters most: the limit is pasted into a SQL literal, which a
  // quote would end early.
  for (std::string limit : {"4G", "4", "80%", ".5GB", "1,5GB", "4GB ", "4GB\n", " 4GB", "4GB'", "4KiBB"}) {
    auto st = Store::Open(":memory:", limit, "uncompressed");
    ASSERT_FALSE(st) << limit;
    EXPECT_EQ(st.error().message(), fmt::format("invalid --memory-limit {}, want e.g. 4GB", Quote(limit)));
  }
  EXPECT_EQ(Quote("4GB\n"), "\"4GB\\n\"");

  // The letter before "iB" is optional in the pattern, so this passes it and DuckDB is the one to
  // refuse the unit.
  auto unit = Store::Open(":memory:", "3iB", "uncompressed");
  ASSERT_FALSE(unit);
  EXPECT_THAT(unit.error().message(), StartsWith("memory_limit: "));
  EXPECT_THAT(unit.error().message(), HasSubstr("Unknown unit for memory"));
  // The prefixed error still carries the underlying error as its cause.
  ASSERT_TRUE(unit.error().cause());

  // Empty: no SET, DuckDB's own default stays.
  auto st = MustOpen(":memory:");
  ASSERT_TRUE(st);
  EXPECT_EQ(Text(DB(*st), "SELECT current_setting('memory_limit')"), fresh);
}

TEST_F(StoreTest, BadLimitLeavesTheNewFile) {
  std::string path = Path("left.duckdb");
  auto st = Store::Open(path, "lots", "uncompressed");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(invalid --memory-limit "lots", want e.g. 4GB)");
  // The database is opened, and so created, before the limit is looked at.
  EXPECT_TRUE(std::filesystem::exists(path));
  // Checked only when its step comes: no table was made.
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
}

TEST_F(StoreTest, CheckpointThresholdRaisedUnlessGiven) {
  auto dflt = MustOpen(Path("a.duckdb"));
  ASSERT_TRUE(dflt);
  // 1,000,000,000 bytes are 953.67 MiB, which DuckDB cuts to one digit.
  EXPECT_EQ(Text(DB(*dflt), "SELECT current_setting('checkpoint_threshold')"), "953.6 MiB");  // 1GB
  // DuckDB takes option names in any letter case, and so does the test for the user's own.
  const std::pair<std::string, std::string> given[] = {
      {"checkpoint_threshold=32MB", "30.5 MiB"},
      {"CHECKPOINT_THRESHOLD=16MB", "15.2 MiB"},
      {"threads=2&Checkpoint_Threshold=32MB", "30.5 MiB"},
      {"WAL_AUTOCHECKPOINT=32MB", "30.5 MiB"},
  };
  int n = 0;
  for (const auto& [options, shown] : given) {
    // Each case gets a new file. If the store's default were applied over the given value, 953.6
    // MiB would show; the last case works because wal_autocheckpoint is another name for the same
    // setting.
    auto own = MustOpen(Path("b" + std::to_string(n++) + ".duckdb") + "?" + options);
    ASSERT_TRUE(own) << options;
    EXPECT_EQ(Text(DB(*own), "SELECT current_setting('checkpoint_threshold')"), shown) << options;
  }
}

TEST_F(StoreTest, ExtensionsAreNeitherInstalledNorLoadedUnlessGiven) {
  // A remote path (s3://, https://, md:) would otherwise make DuckDB download and load code.
  struct Case {
    std::string options;
    std::string install, load, checkpoint;
  };
  // Giving one option must not switch off the defaults of the others, so every row states all
  // three settings.
  const Case cases[] = {
      {"", "false", "false", "953.6 MiB"},
      {"threads=2", "false", "false", "953.6 MiB"},
      {"autoinstall_known_extensions=true", "true", "false", "953.6 MiB"},
      {"AUTOLOAD_KNOWN_EXTENSIONS=true", "false", "true", "953.6 MiB"},
      {"autoload_known_extensions=true&Autoinstall_Known_Extensions=true&checkpoint_threshold=32MB", "true", "true",
       "30.5 MiB"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // The counter advances once per case, when the list is built, so each case has its own file
    // and is then repeated in memory.
    for (std::string path : {Path(fmt::format("ext{}.duckdb", n++)), std::string(":memory:")}) {
      auto st = MustOpen(c.options.empty() ? path : path + "?" + c.options);
      ASSERT_TRUE(st);
      EXPECT_EQ(Text(DB(*st), "SELECT current_setting('autoinstall_known_extensions')::VARCHAR"), c.install);
      EXPECT_EQ(Text(DB(*st), "SELECT current_setting('autoload_known_extensions')::VARCHAR"), c.load);
      EXPECT_EQ(Text(DB(*st), "SELECT current_setting('checkpoint_threshold')"), c.checkpoint);
    }
  }
}

TEST_F(StoreTest, CompressionChoices) {
  auto def = MustOpen(":memory:", "auto");
  ASSERT_TRUE(def);
  std::string dflt = Text(DB(*def), "SELECT current_setting('force_compression')");
  EXPECT_NE(dflt, "uncompressed");
  auto unc = MustOpen(":memory:", "uncompressed");
  ASSERT_TRUE(unc);
  // Lowered so that the check does not depend on the letter case in which DuckDB reports the
  // method.
  EXPECT_EQ(Text(DB(*unc), "SELECT lower(current_setting('force_compression'))"), "uncompressed");

  // The choice is compared exactly, unlike the memory limit, which ignores letter case. An empty
  // choice is an error as well and does not stand for a default.
  for (std::string choice : {"Auto", "UNCOMPRESSED", "", "zstd"}) {
    auto st = Store::Open(":memory:", "", choice);
    ASSERT_FALSE(st) << choice;
    EXPECT_EQ(st.error().message(), fmt::format("invalid --compression {}, want uncompressed or auto", Quote(choice)));
  }
}

// ---------------------------------------------------------------------------------------------
// Model record, resume set, catalogue map.

TEST_F(StoreTest, RecordModel) {
  std::string path = Path("model.duckdb");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  // Microseconds since the epoch, the unit of epoch_us below, so that the stored time can be
  // bracketed between two readings.
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = now();
  ASSERT_TRUE(st->RecordModel("birdnet.onnx", 1280, 5.0, 2.5, 32000));
  int64_t after = now();
  int64_t created = Int(DB(*st), "SELECT epoch_us(created_at) FROM embedding_model");
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);

  // The same settings again, also after a reopen: nothing changes.
  ASSERT_TRUE(st->RecordModel("birdnet.onnx", 1280, 5.0, 2.5, 32000));
  // Closed explicitly, because the assignment below opens the new store before it destroys the old
  // one.
  ASSERT_TRUE(st->Close());
  st = MustOpen(path);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->RecordModel("birdnet.onnx", 1280, 5.0, 2.5, 32000));
  // Another width is no difference: accepted, and the stored width stays.
  ASSERT_TRUE(st->RecordModel("birdnet.onnx", 512, 5.0, 2.5, 32000));
  // The width is not among the compared columns, and ON CONFLICT DO NOTHING keeps the first row,
  // so its creation time and its 1280 survive the call with 512.
  EXPECT_EQ(Int(DB(*st), "SELECT count(*) FROM embedding_model"), 1);
  EXPECT_EQ(Int(DB(*st), "SELECT epoch_us(created_at) FROM embedding_model"), created);
  EXPECT_EQ(Int(DB(*st), "SELECT embedding_dim FROM embedding_model"), 1280);

  struct Other {
    std::string model;
    double window, hop;
    int64_t rate;
  };
  // Each case changes one of the four compared values. The last differs in the sample rate alone,
  // 48000 against 32000, and gets the same message.
  for (const Other& o : {Other{"other.onnx", 5.0, 2.5, 32000}, Other{"birdnet.onnx", 3.0, 2.5, 32000},
                         Other{"birdnet.onnx", 5.0, 1.0, 32000}, Other{"birdnet.onnx", 5.0, 2.5, 48000}}) {
    auto s = st->RecordModel(o.model, 1280, o.window, o.hop, o.rate);
    ASSERT_FALSE(s) << o.model << " " << o.window << " " << o.hop << " " << o.rate;
    EXPECT_EQ(s.error().message(), "database already holds embeddings from a different model/window/hop; use a new --db");
  }
  // The comparison comes before the insert, so the refused model name left no row behind.
  EXPECT_EQ(Int(DB(*st), "SELECT count(*) FROM embedding_model"), 1);
  EXPECT_EQ(Text(DB(*st), "SELECT model FROM embedding_model"), "birdnet.onnx");
}

TEST_F(StoreTest, RecordModelWithoutTheTable) {
  std::string path = Path("odd.duckdb");
  MakeDB(path,
         "CREATE TABLE embedding_model (a INTEGER); CREATE TABLE file (a INTEGER); "
         "CREATE TABLE embedding (a INTEGER); CREATE TABLE detection (a INTEGER);");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  // Open accepted the four names, so the missing columns are first noticed when DuckDB binds the
  // comparison query.
  auto s = st->RecordModel("birdnet.onnx", 1280, 5.0, 2.5, 32000);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("model"));  // DuckDB's binder error, unprefixed
  EXPECT_THAT(s.error().message(), StartsWith("Binder Error"));
}

TEST_F(StoreTest, Done) {
  auto st = MustOpen(Path("done.duckdb"));
  ASSERT_TRUE(st);
  // No rows is a success with an empty set, which is what a first run gets.
  auto empty = st->Done();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  // One row has no tolmar_id and one has; both count as done, since only the hash is read.
  MustExec(DB(*st),
           "INSERT INTO file VALUES ('00000000000000aa', NULL, 'a.wav', '/a.wav', 1, 1, now()), "
           "('00000000000000bb', 'T1', 'b.wav', '/b.wav', 2, 1, now())");
  auto done = st->Done();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (ResumeSet{"00000000000000aa", "00000000000000bb"}));
}

// Gives each test an open output store to attach catalogues to.
class CatalogueTest : public StoreTest {
 protected:
  // The override hides the base's set-up, so it is called by hand. If the ASSERT fails here,
  // GoogleTest skips the test body, and the tests can use st_ unchecked.
  void SetUp() override {
    StoreTest::SetUp();
    st_ = MustOpen(Path("out.duckdb"));
    ASSERT_TRUE(st_);
  }
  // TolmarIDs discards the result of its DETACH, so the list of databases is asked whether the
  // alias is still there.
  bool Attached() {
    return Int(DB(*st_), "SELECT count(*) FROM duckdb_databases() WHERE database_name = 'tolmar'") > 0;
  }
  std::unique_ptr<Store> st_;
};

TEST_F(CatalogueTest, ReadsTheMapAndDetaches) {
  // A path with a single quote is attached as that very path.
  std::string cat = Path("it's a catalogue.duckdb");
  MakeDB(cat,
         "CREATE TABLE file (xxh64_hash VARCHAR, id VARCHAR, other INTEGER); "
         "INSERT INTO file VALUES ('00000000000000aa', 'T-1', 0), ('00000000000000bb', '', 0), "
         "('00000000000000cc', 'first', 0), ('00000000000000cc', 'second', 0);");
  auto ids = st_->TolmarIDs(cat);
  ASSERT_TRUE(ids) << ids.error().message();
  // Four rows but three hashes: insert_or_assign keeps the row read last, and the query sets no
  // order, so either identifier may win.
  EXPECT_EQ(ids->size(), 3u);
  EXPECT_EQ(ids->at("00000000000000aa"), "T-1");
  EXPECT_EQ(ids->at("00000000000000bb"), "");  // kept as an empty identifier
  EXPECT_THAT(ids->at("00000000000000cc"), ::testing::AnyOf("first", "second"));  // one entry
  EXPECT_FALSE(Attached());
  // The catalogue is only read.
  auto again = st_->TolmarIDs(cat);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ids);
}

TEST_F(CatalogueTest, NullIdFailsAndDetaches) {
  std::string cat = Path("nulls.duckdb");
  MakeDB(cat,
         "CREATE TABLE file (xxh64_hash VARCHAR, id VARCHAR); "
         "INSERT INTO file VALUES ('00000000000000aa', 'T-1'), ('00000000000000bb', NULL);");
  auto ids = st_->TolmarIDs(cat);
  // One NULL identifier fails the whole call, and the rows already read are not returned. The
  // guards run in reverse order on the way out, closing the result before the detach.
  ASSERT_FALSE(ids);
  EXPECT_THAT(ids.error().message(), HasSubstr("NULL cannot be read as text"));
  EXPECT_FALSE(Attached());
}

TEST_F(CatalogueTest, NumericIdsAreReadAsText) {
  // Catalogues that number their recordings: the identifier is the number's text, as a cast to
  // VARCHAR writes it, also beyond what a double holds exactly.
  struct Case {
    std::string type;
    std::string values;
    CatalogueMap want;
  };
  // 9007199254740993 is 2^53 + 1, which a double would turn into 9007199254740992; -2147483648 is
  // the smallest INTEGER.
  const Case cases[] = {
      {"INTEGER", "('00000000000000aa', 7), ('00000000000000bb', -2147483648)",
       {{"00000000000000aa", "7"}, {"00000000000000bb", "-2147483648"}}},
      {"BIGINT", "('00000000000000aa', 9007199254740993), ('00000000000000bb', 0)",
       {{"00000000000000aa", "9007199254740993"}, {"00000000000000bb", "0"}}},
  };
  for (const auto& c : cases) {
    std::string cat = Path(c.type + ".duckdb");
    MakeDB(cat, "CREATE TABLE file (xxh64_hash VARCHAR, id " + c.type + "); INSERT INTO file VALUES " + c.values);
    auto ids = st_->TolmarIDs(cat);
    ASSERT_TRUE(ids) << c.type << ": " << ids.error().message();
    EXPECT_EQ(*ids, c.want) << c.type;
  }
  // A NULL number is no identifier either.
  std::string nulls = Path("null-bigint.duckdb");
  MakeDB(nulls,
         "CREATE TABLE file (xxh64_hash VARCHAR, id BIGINT); INSERT INTO file VALUES ('00000000000000aa', NULL)");
  auto ids = st_->TolmarIDs(nulls);
  ASSERT_FALSE(ids);
  EXPECT_THAT(ids.error().message(), HasSubstr("NULL cannot be read as text"));
  EXPECT_FALSE(Attached());
}

TEST_F(CatalogueTest, ASQLiteFileIsNoCatalogue) {
  // DuckDB would load an extension for a file of another kind, downloading it when missing; the
  // catalogue is opened as a DuckDB database or not at all.
  std::string cat = Path("tolmar.sqlite");
  // Python's sqlite3 module writes the file, so the test needs /usr/bin/python3. The path goes in
  // as an argument and needs no quoting inside the script.
  auto made = process::Run({"/usr/bin/python3", "-c",
                            "import sqlite3, sys\n"
                            "c = sqlite3.connect(sys.argv[1])\n"
                            "c.execute('CREATE TABLE file (xxh64_hash TEXT, id TEXT)')\n"
                            "c.execute(\"INSERT INTO file VALUES ('00000000000000aa', 'T-1')\")\n"
                            "c.commit()\n",
                            cat});
  // Covers both a program that could not be run, which gives an error, and one that ran and
  // failed, whose error output is shown.
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().message());
  auto ids = st_->TolmarIDs(cat);
  ASSERT_FALSE(ids);
  const std::string msg = ids.error().message();
  EXPECT_THAT(msg, HasSubstr("not a valid DuckDB database file"));
  EXPECT_THAT(msg, ::testing::Not(::testing::ContainsRegex("[Ee]xtension|[Dd]ownload|[Ii]nstall"))) << msg;
  EXPECT_FALSE(Attached());
}

TEST_F(CatalogueTest, ARemotePathFetchesNothing) {
  // The extensions these paths need are not built in: the attach fails at once instead of
  // downloading them.
  const std::pair<std::string, std::string> cases[] = {
      {"s3://bucket/x.duckdb", "Missing Extension Error: File s3://bucket/x.duckdb requires the extension httpfs"},
      {"https://example.org/x.duckdb", "requires the extension httpfs"},
  };
  for (const auto& [path, want] : cases) {
    // DuckDB reads both kinds of address through httpfs. With automatic install and load turned
    // off by Open, ATTACH stops at the missing extension before it contacts a host.
    auto ids = st_->TolmarIDs(path);
    ASSERT_FALSE(ids) << path;
    const std::string msg = ids.error().message();
    EXPECT_THAT(msg, HasSubstr(want));
    EXPECT_THAT(msg, ::testing::Not(::testing::ContainsRegex("[Dd]ownload"))) << msg;
    EXPECT_FALSE(Attached());
  }
}

TEST_F(CatalogueTest, FailuresAtAttachAndQuery) {
  std::string missing = Path("missing.duckdb");
  auto ids = st_->TolmarIDs(missing);
  ASSERT_FALSE(ids);
  EXPECT_THAT(ids.error().message(), HasSubstr("database does not exist"));
  EXPECT_FALSE(std::filesystem::exists(missing));  // read-only: never created

  std::string noTable = Path("notable.duckdb");
  // This attach succeeds and the query after it fails, so the detach guard has to clean up. The
  // next call could not attach under the same alias otherwise.
  MakeDB(noTable, "CREATE TABLE other (xxh64_hash VARCHAR, id VARCHAR);");
  ids = st_->TolmarIDs(noTable);
  ASSERT_FALSE(ids);
  EXPECT_THAT(ids.error().message(), HasSubstr("file"));
  EXPECT_FALSE(Attached());

  std::string noColumn = Path("nocolumn.duckdb");
  // Here the table exists but lacks id, so the query fails on the column, again after a successful
  // attach.
  MakeDB(noColumn, "CREATE TABLE file (xxh64_hash VARCHAR, name VARCHAR);");
  ids = st_->TolmarIDs(noColumn);
  ASSERT_FALSE(ids);
  EXPECT_THAT(ids.error().message(), HasSubstr("id"));
  EXPECT_FALSE(Attached());
}

}  // namespace
}  // namespace ruva::store
