/*
 * Runs the database layer against real DuckDB databases, held in memory or in files made for the
 * test. The first tests need no database and check only how connection strings and SQL literals
 * are read and written. The later ones open a DB, change it through the DB itself or through a
 * Conn, Tx or Appender on its pool, and read the state back with fresh queries. Error texts that
 * the layer composes are compared whole, while DuckDB's own are mostly matched by a telling part.
 */
#include "store/duck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lib/text.h"
#include "store/test_util.h"

namespace ruva::store::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using store::testing::Int;
using store::testing::MustExec;
using store::testing::TempDirTest;
using store::testing::Text;

TEST(ConnStringTest, Parses) {
  struct Case {
    std::string in;
    bool memory;
    std::string path;
    std::vector<std::pair<std::string, std::string>> options;
  };
  // In the escaped case both %20 and + become a space, the empty piece between the two & is
  // dropped, and a name without = gets an empty value. The empty string parses without error here;
  // refusing it is left to DB::Open.
  const Case cases[] = {
      {":memory:", true, "", {}},
      {":memory:?threads=2", true, "", {{"threads", "2"}}},
      {"/tmp/out.duckdb", false, "/tmp/out.duckdb", {}},
      {"out.duckdb?threads=2&memory_limit=1GB", false, "out.duckdb", {{"threads", "2"}, {"memory_limit", "1GB"}}},
      // The path is taken as written; escapes are decoded in the options only.
      {"/data/my%20db.duckdb?a=b%20c+d&&flag", false, "/data/my%20db.duckdb", {{"a", "b c d"}, {"flag", ""}}},
      {"/data/site 1/x.duckdb", false, "/data/site 1/x.duckdb", {}},
      {"c:out.duckdb", false, "c:out.duckdb", {}},
      {"", false, "", {}},
  };
  for (const auto& c : cases) {
    auto cs = ParseConnString(c.in);
    ASSERT_TRUE(cs) << c.in << ": " << cs.error().message();
    EXPECT_EQ(cs->memory, c.memory) << c.in;
    EXPECT_EQ(cs->path, c.path) << c.in;
    EXPECT_EQ(cs->options, c.options) << c.in;
  }
}

// A path is checked for bad escapes although its escapes are not decoded, so "50%.duckdb" fails.
// The quoted escape is at most three characters long and shorter at the end of the text: "%zz",
// but "%" for "1%". "1a:b.duckdb" fails where "c:out.duckdb" passes, because a URL scheme must
// start with a letter. In the raw strings \x01 is four visible characters, while the input holds
// the control byte itself.
TEST(ConnStringTest, RefusesWhatIsNoURLReference) {
  const std::pair<std::string, std::string> cases[] = {
      {"50%.duckdb", R"(parse "50%.duckdb": invalid URL escape "%.d")"},
      {"x.duckdb?threads=%zz", R"(parse "x.duckdb?threads=%zz": invalid URL escape "%zz")"},
      {"x.duckdb?threads=1%", R"(parse "x.duckdb?threads=1%": invalid URL escape "%")"},
      {"x\x01.duckdb", R"(parse "x\x01.duckdb": invalid control character in URL)"},
      {":x.duckdb", R"(parse ":x.duckdb": missing protocol scheme)"},
      {"1a:b.duckdb", R"(parse "1a:b.duckdb": first path segment in URL cannot contain colon)"},
      {"x.duckdb?a=1;b=2", R"(parse "x.duckdb?a=1;b=2": invalid semicolon separator in query)"},
  };
  for (const auto& [in, want] : cases) {
    auto cs = ParseConnString(in);
    ASSERT_FALSE(cs) << in;
    EXPECT_EQ(cs.error().message(), want);
  }
}

TEST(SQLStringTest, DoublesQuotes) {
  EXPECT_EQ(SQLString("a.duckdb"), "'a.duckdb'");
  // The three inner quotes become six, and the outer pair is added around them.
  EXPECT_EQ(SQLString("it's 'x'"), "'it''s ''x'''");
  EXPECT_EQ(SQLString(""), "''");
}

class DBTest : public TempDirTest {};

TEST_F(DBTest, OptionsAreAppliedWhileOpening) {
  auto d = DB::Open(":memory:?threads=3&default_order=desc");
  ASSERT_TRUE(d) << d.error().message();
  // The first * opens the Result, the second the unique_ptr inside it.
  EXPECT_EQ(Int(**d, "SELECT current_setting('threads')"), 3);
  EXPECT_EQ(Text(**d, "SELECT lower(current_setting('default_order'))"), "desc");
}

TEST_F(DBTest, DefaultsGiveWayToTheConnectionString) {
  // The first default has no alias; the second must also give way when the string uses the alias,
  // which is why one case sets only Wal_AutoCheckpoint.
  const Default defaults[] = {{"threads", "3", ""}, {"checkpoint_threshold", "32MB", "wal_autocheckpoint"}};
  struct Case {
    std::string cs;
    int64_t threads;
    std::string checkpoint;
  };
  // DuckDB reads MB as a million bytes but reports MiB: 32,000,000 / 1,048,576 is 30.51, shown as
  // 30.5, and 16,000,000 gives 15.25, shown as 15.2. The value shown therefore tells whether the
  // default or the string won.
  const Case cases[] = {
      {":memory:", 3, "30.5 MiB"},
      {":memory:?THREADS=2", 2, "30.5 MiB"},
      {":memory:?Wal_AutoCheckpoint=16MB", 3, "15.2 MiB"},
      {":memory:?checkpoint_threshold=16MB&threads=1", 1, "15.2 MiB"},
  };
  for (const auto& c : cases) {
    auto d = DB::Open(c.cs, defaults);
    ASSERT_TRUE(d) << c.cs << ": " << d.error().message();
    EXPECT_EQ(Int(**d, "SELECT current_setting('threads')"), c.threads) << c.cs;
    EXPECT_EQ(Text(**d, "SELECT current_setting('checkpoint_threshold')"), c.checkpoint) << c.cs;
  }
}

TEST_F(DBTest, OpenFailuresCarryDuckDBsText) {
  auto unknown = DB::Open(Path("a.duckdb") + "?no_such_option=1");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("The following options were not recognized: no_such_option"));

  // DuckDB reports a refused value only by the return code; the open must not go on.
  auto refused = DB::Open(":memory:?threads=-3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(invalid value "-3" for DuckDB option "threads")");

  // Only ":memory:" is in memory: an empty file path is refused, never opened as a database
  // that vanishes with the process.
  for (std::string cs : {"", "?", "?threads=2"}) {
    // None of these strings has anything before the "?", and options alone do not make up for the
    // missing path.
    auto noPath = DB::Open(cs);
    ASSERT_FALSE(noPath) << Quote(cs);
    EXPECT_EQ(noPath.error().message(),
              fmt::format(R"(invalid connection string {}: no file path; use ":memory:" for a database in memory)",
                          Quote(cs)));
  }

  // DuckDB creates a missing file but not missing directories, so this open fails in DuckDB
  // itself.
  auto missingDir = DB::Open(Path("no/such/dir/a.duckdb"));
  ASSERT_FALSE(missingDir);
  EXPECT_THAT(missingDir.error().message(), StartsWith("IO Error"));
}

TEST_F(DBTest, PoolHandsOutMoreWhileOneIsHeld) {
  auto d = DB::Open(Path("pool.duckdb"));
  ASSERT_TRUE(d) << d.error().message();
  DB& db = **d;
  MustExec(db, "CREATE TABLE t (x INTEGER)");
  EXPECT_EQ(db.pool().Idle(), 1u);  // the connection of that statement, back for reuse

  // Taking the only idle connection empties the idle list, which forces the next Take to make a
  // new one.
  auto held = db.Take(Context::Background());
  ASSERT_TRUE(held);
  EXPECT_EQ(db.pool().Idle(), 0u);
  auto other = db.Take(Context::Background());  // a new one: no limit on the pool
  ASSERT_TRUE(other);
  // Both connections are alive at once, so different addresses prove they are different objects.
  EXPECT_NE(&held->Raw(), &other->Raw());
  other->Release();
  EXPECT_EQ(db.pool().Idle(), 1u);

  // A transaction on the pool while the dedicated connection is held; both see the same data.
  auto tx = db.Begin(Context::Background());
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(tx->Commit());
  auto rows = held->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows && rows->Next());
  int64_t n = 0;
  ASSERT_TRUE(rows->Scan(n));
  EXPECT_EQ(n, 1);

  // Only this context is cancelled. The last Take below uses another one and must fail for the
  // closed database instead.
  auto ctx = Context::Background();
  ctx->Cancel();
  auto cancelled = db.Take(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");

  // Released first so that Close finds the connection idle and closes it; one still taken would be
  // closed only on its return. The rows read from it may live on, since their result is
  // materialised.
  held->Release();
  ASSERT_TRUE(db.Close());
  auto closed = db.Take(Context::Background());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "database is closed");
}

TEST_F(DBTest, BoundParametersKeepTheirTypes) {
  auto d = DB::Open(":memory:");
  ASSERT_TRUE(d);
  DB& db = **d;
  MustExec(db, "CREATE TABLE t (s VARCHAR, d DOUBLE, i INTEGER, b BIGINT, ts TIMESTAMPTZ, n VARCHAR)");
  // The digits below a millisecond are not zero, so a conversion that rounds to milliseconds or
  // seconds would show.
  const Timestamp when{1'700'000'000'123'456};
  // The casts pick the Param alternative, and with it the bound SQL type. 1 << 40 does not fit 32
  // bits, so a value narrowed on the way would be seen.
  MustExec(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
           {std::string_view("it's"), 2.5, int32_t{-7}, int64_t{1} << 40, when, Null{}});
  // Scan has no target for a timestamp and refuses NULL, so the query turns these two columns into
  // a BIGINT and a BOOLEAN.
  auto rows = db.Query("SELECT s, d, i, b, epoch_us(ts), n IS NULL FROM t");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  std::string s;
  double dv = 0;
  int64_t i = 0, b = 0, us = 0;
  bool isNull = false;
  ASSERT_TRUE(rows->Scan(s, dv, i, b, us, isNull));
  EXPECT_EQ(s, "it's");
  EXPECT_EQ(dv, 2.5);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(b, int64_t{1} << 40);
  EXPECT_EQ(us, when.micros);  // the instant itself, whatever the session's time zone
  EXPECT_TRUE(isNull);
  EXPECT_FALSE(rows->Next());
  // Next returns false both at the end and on an error; a true Err tells that this was the end.
  EXPECT_TRUE(rows->Err());

  // The time zone of the session does not move a TIMESTAMPTZ parameter.
  MustExec(db, "SET TimeZone='America/New_York'");
  // Were the value bound as a plain TIMESTAMP, the cast would take it as New York local time and
  // move it by five hours, 18,000,000,000 microseconds.
  EXPECT_EQ(Int(db, "SELECT epoch_us(?::TIMESTAMPTZ)", {when}), when.micros);

  auto count = db.Exec("INSERT INTO t (s) VALUES (?)", {std::string_view("a"), 1.0});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "statement takes 1 parameters, 2 given");
  // The byte 0xff occurs nowhere in valid UTF-8. Parameters are numbered from 1 in messages,
  // unlike the rows and columns that Scan reports, which start at 0.
  auto utf8 = db.Exec("INSERT INTO t (s) VALUES (?)", {std::string_view("\xff")});
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().message(), R"(parameter 1: text is not valid UTF-8: "\xff")");
  auto prep = db.Exec("INSERT INTO nowhere VALUES (?)", {1.0});
  ASSERT_FALSE(prep);
  EXPECT_THAT(prep.error().message(), HasSubstr("nowhere"));
}

TEST_F(DBTest, RowsReportUnreadableRows) {
  auto d = DB::Open(":memory:");
  ASSERT_TRUE(d);
  DB& db = **d;
  MustExec(db, "CREATE TABLE c (h VARCHAR, id VARCHAR); INSERT INTO c VALUES ('a', 'x'), ('b', NULL)");

  auto rows = db.Query("SELECT h, id FROM c ORDER BY h");
  ASSERT_TRUE(rows);
  std::string h, id;
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(h, id));
  EXPECT_EQ(id, "x");
  ASSERT_TRUE(rows->Next());
  // Row 1, column 1 is the second column of the second row. Scan reads from left to right and
  // reads no further column after the first failure, so the message names the first bad one.
  auto null = rows->Scan(h, id);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), R"(scan row 1, column 1 ("id"): NULL cannot be read as text)");

  // Nested values have no single text form to take.
  auto typed = db.Query("SELECT [4, 2] AS n");
  ASSERT_TRUE(typed && typed->Next());
  auto wrong = typed->Scan(h);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), R"(scan column 0 ("n"): a LIST value cannot be read as text)");
  // The number of targets is compared before any column is read, so this error comes ahead of the
  // LIST one.
  auto arity = typed->Scan(h, id);
  ASSERT_FALSE(arity);
  EXPECT_EQ(arity.error().message(), "scan: 2 targets for 1 columns");

  auto none = db.QueryInt64("SELECT 1 WHERE false");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no rows in result set");
}

TEST_F(DBTest, ScalarsReadAsTextAsTheyCastToVarchar) {
  auto d = DB::Open(":memory:");
  ASSERT_TRUE(d);
  DB& db = **d;
  // The text of a TIMESTAMPTZ depends on the session's zone, so the zone is fixed. 'restless' is
  // the second label, which gives it a stored index other than 0.
  MustExec(db, "SET TimeZone='UTC'; CREATE TYPE mood AS ENUM ('calm', 'restless')");
  // The values sit at or near the limits of their types, or on layouts that are easy to misread:
  // decimals of width 4, 10, 18 and 38 are stored in 16, 64, 64 and 128 bits, the UUIDs differ in
  // their top bit, and the ten bits of the BIT value do not fill whole bytes. Negative numbers
  // need their parentheses because :: binds tighter than the minus: without them 2147483648 would
  // be cast to INTEGER and overflow.
  const char* exprs[] = {
      "true",
      "(-5)::TINYINT",
      "(-300)::SMALLINT",
      "(-2147483648)::INTEGER",
      "9223372036854775807::BIGINT",
      "(-170141183460469231731687303715884105727)::HUGEINT",
      "255::UTINYINT",
      "65535::USMALLINT",
      "4294967295::UINTEGER",
      "18446744073709551615::UBIGINT",
      "340282366920938463463374607431768211455::UHUGEINT",
      "0.1::FLOAT",
      "(1.0 / 3)::DOUBLE",
      "'-12.34'::DECIMAL(4, 2)",
      "'-1234567.891'::DECIMAL(10, 3)",
      "'12345678901234.5678'::DECIMAL(18, 4)",
      "'-1234567890123456789012345.6789'::DECIMAL(38, 4)",
      "DATE '1999-12-31'",
      "TIME '23:59:58.123456'",
      "TIMETZ '12:30:00+05:30'",
      "TIMESTAMP '2024-02-29 01:02:03.456789'",
      "TIMESTAMPTZ '2024-02-29 01:02:03.456789+00'",
      "'2024-02-29 01:02:03'::TIMESTAMP_S",
      "'2024-02-29 01:02:03.456'::TIMESTAMP_MS",
      "'2024-02-29 01:02:03.456789123'::TIMESTAMP_NS",
      "INTERVAL '1 year 2 months 3 days 04:05:06.7'",
      "'\\xAB\\x00z'::BLOB",
      "'00112233-4455-6677-8899-aabbccddeeff'::UUID",
      "'ffffffff-0000-0000-0000-000000000001'::UUID",
      "'restless'::mood",
      "'0101100111'::BIT",
  };
  for (const char* e : exprs) {
    // Each expression is selected twice, as it is and cast by DuckDB. DuckDB thus supplies the
    // expected text, and a new type needs only one more line in the list.
    auto rows = db.Query(fmt::format("SELECT {0} AS v, ({0})::VARCHAR AS want", e));
    ASSERT_TRUE(rows) << e << ": " << rows.error().message();
    ASSERT_TRUE(rows->Next()) << e;
    std::string got, want;
    auto st = rows->Scan(got, want);
    ASSERT_TRUE(st) << e << ": " << st.error().message();
    EXPECT_EQ(got, want) << e;
  }
  // Text stays exactly its bytes, an embedded NUL included.
  auto rows = db.Query("SELECT 'a' || chr(0) || 'b'");
  ASSERT_TRUE(rows && rows->Next());
  std::string nul;
  ASSERT_TRUE(rows->Scan(nul));
  // The length is given because a string built from the literal alone would end at the NUL.
  EXPECT_EQ(nul, std::string("a\0b", 3));
}

TEST_F(DBTest, RowsSpanManyChunks) {
  auto d = DB::Open(":memory:");
  ASSERT_TRUE(d);
  // With DuckDB's usual vector size of 2048, the rows arrive as four full chunks and a last one of
  // 1808.
  auto rows = (*d)->Query("SELECT range FROM range(10000)");
  ASSERT_TRUE(rows);
  int64_t n = 0, sum = 0, v = 0;
  while (rows->Next()) {
    ASSERT_TRUE(rows->Scan(v));
    sum += v;
    ++n;
  }
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(n, 10000);
  // The sum catches a row read twice in place of another, which the count alone would miss.
  EXPECT_EQ(sum, 10000 * 9999 / 2);
}

TEST_F(DBTest, MultiStatementTextStopsAtTheFirstFailure) {
  auto d = DB::Open(Path("multi.duckdb"));
  ASSERT_TRUE(d);
  DB& db = **d;
  // Comments are part of the text; each statement commits by itself.
  auto s = db.Exec(
      "-- first\nCREATE TABLE a (x INTEGER);\nCREATE TABLE b (x INTEGER); -- second\n"
      "INSERT INTO missing VALUES (1);\nCREATE TABLE c (x INTEGER);");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("missing"));
  // Tables a and b stay, since they were committed before the INSERT failed, and c is never
  // created.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM duckdb_tables()"), 2);
}

TEST_F(DBTest, TransactionsCommitAndRollBack) {
  auto d = DB::Open(Path("tx.duckdb"));
  ASSERT_TRUE(d);
  DB& db = **d;
  MustExec(db, "CREATE TABLE t (x INTEGER PRIMARY KEY)");
  {
    auto tx = db.Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", {int64_t{1}}));
    ASSERT_TRUE(tx->Rollback());
    // The rollback has ended the transaction, so a commit after it must be an error rather than a
    // silent success.
    auto again = tx->Commit();
    ASSERT_FALSE(again);
  }
  {
    auto tx = db.Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)"));
  }  // neither committed nor rolled back: rolled back
  {
    auto tx = db.Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (3)"));
    // The failed insert spoils the transaction, yet Rollback must still succeed, and the first 3
    // goes with it.
    auto dup = tx->Exec("INSERT INTO t VALUES (3)");
    ASSERT_FALSE(dup);
    EXPECT_THAT(dup.error().message(), HasSubstr("duplicate key"));
    ASSERT_TRUE(tx->Rollback());
  }
  {
    auto tx = db.Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (4)"));
    ASSERT_TRUE(tx->Commit());
  }
  // Of the values 1 to 4 only the last was committed. Looking at both count and maximum rules out
  // that a different single row survived.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(Int(db, "SELECT max(x) FROM t"), 4);
  // Every connection went back clean: a new transaction on each of them works.
  EXPECT_GE(db.pool().Idle(), 1u);
  auto tx = db.Begin(Context::Background());
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->Commit());
}

// A chunk of (VARCHAR, DOUBLE, FLOAT[4]) rows: x, i, [i, i+0.5, -i, 1/(i+1)].
DataChunk smallChunk(int rows, double firstStart) {
  // The order and types must match table e of the appender test exactly, as AppendChunk demands.
  std::vector<LogicalType> types;
  types.emplace_back(DUCKDB_TYPE_VARCHAR);
  types.emplace_back(DUCKDB_TYPE_DOUBLE);
  types.push_back(LogicalType::Array(LogicalType(DUCKDB_TYPE_FLOAT), 4));
  DataChunk c(types);
  auto* starts = static_cast<double*>(duckdb_vector_get_data(c.Column(1)));
  // An array column keeps its elements in one child vector, four floats per row back to back: row
  // 2 owns elements 8 to 11.
  auto* values = static_cast<float*>(duckdb_vector_get_data(duckdb_array_vector_get_child(c.Column(2))));
  for (int i = 0; i < rows; ++i) {
    // Strings cannot be written through a data pointer like the numbers; DuckDB copies the bytes
    // into the vector's own storage.
    duckdb_vector_assign_string_element_len(c.Column(0), i, "x", 1);
    starts[i] = firstStart + i;
    float v[4] = {float(i), float(i) + 0.5f, -float(i), 1.0f / float(i + 1)};
    std::copy(v, v + 4, values + 4 * i);
  }
  // A new chunk has size 0, so without this DuckDB would see no rows, whatever was written. The
  // caller must keep rows within DataChunk::Capacity(), as nothing here checks it.
  c.SetSize(rows);
  return c;
}

TEST_F(DBTest, AppenderTakesWholeChunks) {
  auto d = DB::Open(Path("app.duckdb"));
  ASSERT_TRUE(d);
  DB& db = **d;
  MustExec(db, "CREATE TABLE e (h VARCHAR NOT NULL, s DOUBLE NOT NULL CHECK (s >= 0), v FLOAT[4] NOT NULL)");
  // Held for the whole test because the appenders work on this connection; declared before them,
  // it also outlives them. Meanwhile the queries through db run on other connections and see only
  // what has been committed.
  auto conn = db.Take(Context::Background());
  ASSERT_TRUE(conn);
  // Raw gives the base type RawConn, while Appender::Create wants a DriverConn.
  auto* driver = dynamic_cast<DriverConn*>(&conn->Raw());
  ASSERT_NE(driver, nullptr);
  auto app = Appender::Create(*driver, "e");
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_EQ(app->Types().size(), 3u);
  EXPECT_EQ(app->Types()[2].ToString(), "FLOAT[4]");

  ASSERT_TRUE(app->AppendChunk(smallChunk(3, 0)));
  EXPECT_EQ(Int(db, "SELECT count(*) FROM e"), 0);  // buffered until the flush
  ASSERT_TRUE(app->Flush());
  EXPECT_EQ(Int(db, "SELECT count(*) FROM e"), 3);
  // This is the row with i = 2: 2, 2 + 0.5, -2 and 1/3, the last as the nearest float prints.
  EXPECT_EQ(Text(db, "SELECT v::VARCHAR FROM e WHERE s = 2"), "[2.0, 2.5, -2.0, 0.33333334]");

  // A chunk with a row that breaks the CHECK: the flush fails and keeps all the rows it failed
  // to store, so the next flush fails again and nothing of it reaches the table.
  ASSERT_TRUE(app->AppendChunk(smallChunk(2, -1)));
  auto first = app->Flush();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), HasSubstr("CHECK constraint failed"));
  auto second = app->Flush();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), first.error().message());
  // Close has to store the same rows and so fails as the flushes did; its error is the caller's
  // last notice that they are lost.
  auto closed = app->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(Int(db, "SELECT count(*) FROM e"), 3);

  // Close stores what is buffered.
  auto app2 = Appender::Create(*driver, "e");
  ASSERT_TRUE(app2);
  ASSERT_TRUE(app2->AppendChunk(smallChunk(4, 10)));
  ASSERT_TRUE(app2->Close());
  // The 3 rows from before plus the 4 just closed.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM e"), 7);
  // Using a closed appender gives an error, not a crash.
  EXPECT_FALSE(app2->Flush());

  // Released without Close: its rows are dropped.
  {
    auto app3 = Appender::Create(*driver, "e");
    ASSERT_TRUE(app3);
    ASSERT_TRUE(app3->AppendChunk(smallChunk(4, 20)));
  }
  EXPECT_EQ(Int(db, "SELECT count(*) FROM e"), 7);

  // The table is looked up on creation, so a wrong name shows before any row is handed over.
  auto missing = Appender::Create(*driver, "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("nowhere"));
}

// A valid DriverConn that is not a DuckConn. Its full name, anonymous namespace included, is part
// of the message expected below, so renaming or moving it changes that text.
struct OtherDriver : DriverConn {};

TEST(AppenderTest, RefusesAConnectionThatIsNotDuckDBs) {
  OtherDriver other;
  // No database exists in this test: the refusal depends on the connection's type alone, and the
  // table name plays no part.
  auto app = Appender::Create(other, "embedding");
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(),
            "cannot create a DuckDB appender on a ruva::store::db::(anonymous namespace)::OtherDriver connection");
}

TEST(LogicalTypeTest, ComparesArraysBySizeAndChild) {
  LogicalType f(DUCKDB_TYPE_FLOAT), d(DUCKDB_TYPE_DOUBLE);
  // The two sides are built separately and hold different handles, so equality has to come from
  // the structure of the types: the size, then the child type.
  EXPECT_TRUE(LogicalType::Array(f, 1280) == LogicalType::Array(LogicalType(DUCKDB_TYPE_FLOAT), 1280));
  EXPECT_FALSE(LogicalType::Array(f, 1280) == LogicalType::Array(f, 512));
  EXPECT_FALSE(LogicalType::Array(f, 1280) == LogicalType::Array(d, 1280));
  EXPECT_FALSE(f == d);
  EXPECT_EQ(LogicalType::Array(d, 3).ToString(), "DOUBLE[3]");
}

}  // namespace
}  // namespace ruva::store::db
