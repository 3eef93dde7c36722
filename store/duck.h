// A small database access layer over DuckDB's C API: a database with a pool of connections,
// statements with bound parameters, row iteration, transactions, and appenders fed with whole data
// chunks. Every DuckDB handle is owned by an RAII type; errors carry DuckDB's own text.
#pragma once

#include <duckdb.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"

namespace ruva::store::db {

// ---------------------------------------------------------------------------------------------
// Owners of DuckDB handles. Each is used by one task at a time.

namespace detail {
struct CloseDatabase {
  void operator()(_duckdb_database* p) const { duckdb_close(&p); }
};
struct Disconnect {
  void operator()(_duckdb_connection* p) const { duckdb_disconnect(&p); }
};
struct DestroyConfig {
  void operator()(_duckdb_config* p) const { duckdb_destroy_config(&p); }
};
struct DestroyPrepared {
  void operator()(_duckdb_prepared_statement* p) const { duckdb_destroy_prepare(&p); }
};
struct DestroyLogicalType {
  void operator()(_duckdb_logical_type* p) const { duckdb_destroy_logical_type(&p); }
};
struct DestroyDataChunk {
  void operator()(_duckdb_data_chunk* p) const { duckdb_destroy_data_chunk(&p); }
};
struct DestroyValue {
  void operator()(_duckdb_value* p) const { duckdb_destroy_value(&p); }
};
struct DestroyExtracted {
  void operator()(_duckdb_extracted_statements* p) const { duckdb_destroy_extracted(&p); }
};
// Releasing an appender drops the rows it still buffers: storing them is the job of Close, and a
// handle released on an error path must not write behind the caller's back.
struct DestroyAppender {
  void operator()(_duckdb_appender* p) const;
};
}  // namespace detail

using DatabaseHandle = std::unique_ptr<_duckdb_database, detail::CloseDatabase>;
using ConnectionHandle = std::unique_ptr<_duckdb_connection, detail::Disconnect>;
using ConfigHandle = std::unique_ptr<_duckdb_config, detail::DestroyConfig>;
using PreparedHandle = std::unique_ptr<_duckdb_prepared_statement, detail::DestroyPrepared>;
using LogicalTypeHandle = std::unique_ptr<_duckdb_logical_type, detail::DestroyLogicalType>;
using DataChunkHandle = std::unique_ptr<_duckdb_data_chunk, detail::DestroyDataChunk>;
using ValueHandle = std::unique_ptr<_duckdb_value, detail::DestroyValue>;
using ExtractedHandle = std::unique_ptr<_duckdb_extracted_statements, detail::DestroyExtracted>;
using AppenderHandle = std::unique_ptr<_duckdb_appender, detail::DestroyAppender>;

// A duckdb_result, destroyed on every way out, also after a failed query.
class QueryResult {
 public:
  QueryResult() = default;
  ~QueryResult() { reset(); }
  QueryResult(QueryResult&& o) noexcept : r_(o.r_), filled_(std::exchange(o.filled_, false)) {}
  QueryResult& operator=(QueryResult&& o) noexcept {
    if (this != &o) {
      reset();
      r_ = o.r_;
      filled_ = std::exchange(o.filled_, false);
    }
    return *this;
  }
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;

  // For the C API to fill; the result counts as owned from then on.
  duckdb_result* out() {
    reset();
    filled_ = true;
    return &r_;
  }
  duckdb_result* get() { return &r_; }
  // DuckDB's message for a failed query.
  std::string error();

 private:
  void reset() {
    if (filled_) duckdb_destroy_result(&r_);
    filled_ = false;
  }
  duckdb_result r_{};
  bool filled_ = false;
};

// ---------------------------------------------------------------------------------------------
// Values.

struct Null {};
// A point in time with its zone, as microseconds since the Unix epoch (bound as TIMESTAMPTZ).
struct Timestamp {
  int64_t micros = 0;
  static Timestamp Now();
};

// One bound parameter: NULL, VARCHAR, DOUBLE, INTEGER, BIGINT or TIMESTAMPTZ. Text is borrowed
// and must outlive the call it is passed to.
using Param = std::variant<Null, std::string_view, double, int32_t, int64_t, Timestamp>;
using Params = std::initializer_list<Param>;

// ---------------------------------------------------------------------------------------------
// Logical types and data chunks.

// Thread-safety: one task at a time.
class LogicalType {
 public:
  explicit LogicalType(duckdb_type id);
  static LogicalType Array(const LogicalType& child, idx_t size);
  explicit LogicalType(LogicalTypeHandle h) : h_(std::move(h)) {}

  duckdb_logical_type get() const { return h_.get(); }
  // The SQL spelling: VARCHAR, DOUBLE, FLOAT[1280], ...
  std::string ToString() const;
  bool operator==(const LogicalType& o) const;

 private:
  LogicalTypeHandle h_;
};

// A data chunk of fixed column types and a capacity of duckdb_vector_size() rows.
// Thread-safety: one task at a time.
class DataChunk {
 public:
  explicit DataChunk(const std::vector<LogicalType>& types);

  duckdb_data_chunk get() const { return h_.get(); }
  duckdb_vector Column(idx_t i) const { return duckdb_data_chunk_get_vector(h_.get(), i); }
  idx_t Size() const { return duckdb_data_chunk_get_size(h_.get()); }
  void SetSize(idx_t n) { duckdb_data_chunk_set_size(h_.get(), n); }
  // Empties the chunk; vector data pointers must be fetched again afterwards.
  void Reset() { duckdb_data_chunk_reset(h_.get()); }
  static idx_t Capacity() { return duckdb_vector_size(); }

 private:
  DataChunkHandle h_;
};

// ---------------------------------------------------------------------------------------------
// Rows of a query result.

// Iterates over a materialised result chunk by chunk. Thread-safety: one task at a time.
class Rows {
 public:
  Rows() = default;
  explicit Rows(QueryResult r);

  // Moves to the next row; false at the end or on an error (see Err).
  bool Next();
  // Reads the columns of the current row, in order, into text, integers or floats. Text takes
  // any scalar value, in the form its cast to VARCHAR gives; integers and floats take only values
  // of their own kind. A NULL, or a value that the target cannot take, is an error.
  template <typename... T>
  Status Scan(T&... dst) {
    if (sizeof...(T) != ColumnCount())
      return Unexpected("scan: {} targets for {} columns", sizeof...(T), ColumnCount());
    idx_t col = 0;
    Status st;
    ((st = st ? scanOne(col++, dst) : st), ...);
    return st;
  }
  // Moves to the first row and reads it as Scan does; a result without rows is an error.
  template <typename... T>
  Status ScanFirst(T&... dst) {
    if (!Next()) {
      if (auto e = Err(); !e) return e;
      return Unexpected("no rows in result set");
    }
    return Scan(dst...);
  }
  // The error that ended the iteration, if any.
  Status Err() const;
  // Releases the result; later calls of Next return false.
  void Close();
  idx_t ColumnCount() const { return columns_; }

 private:
  Status scanOne(idx_t col, std::string& dst);
  Status scanOne(idx_t col, int64_t& dst);
  Status scanOne(idx_t col, double& dst);
  Status scanOne(idx_t col, bool& dst);
  Result<const void*> cell(idx_t col, std::string_view want);

  QueryResult res_;
  bool open_ = false;
  idx_t columns_ = 0;
  DataChunkHandle chunk_;
  idx_t row_ = 0;          // row within chunk_
  int64_t rowNumber_ = -1;  // row within the result, from 0
  std::optional<Error> err_;
};

// ---------------------------------------------------------------------------------------------
// Connections.

// Whatever a connector hands out as the value behind a pooled connection.
class RawConn {
 public:
  virtual ~RawConn() = default;
};

// A connection of some database driver. DuckConn is the one real implementation.
class DriverConn : public RawConn {
 public:
  // Whether the connection may go back to the pool for reuse.
  virtual bool Reusable() const { return true; }
};

// One prepared statement, executed as often as wanted with new parameters. It belongs to the
// connection that prepared it and must not outlive that connection's use by its holder.
// Thread-safety: one task at a time.
class Stmt {
 public:
  explicit Stmt(PreparedHandle h) : h_(std::move(h)) {}
  Status Exec(std::span<const Param> args);
  Status Exec(Params args) { return Exec(std::span<const Param>(args.begin(), args.size())); }
  Result<QueryResult> Run(std::span<const Param> args);

 private:
  PreparedHandle h_;
};

// A DuckDB connection. Thread-safety: one task at a time (the pool sees to that).
class DuckConn final : public DriverConn {
 public:
  explicit DuckConn(ConnectionHandle h) : h_(std::move(h)) {}
  duckdb_connection get() const { return h_.get(); }

  // Without parameters the text may hold several statements, run one after another, each
  // committed by itself; the first failure ends the run. With parameters it is one statement.
  Status Exec(std::string_view sql, std::span<const Param> args);
  Result<Rows> Query(std::string_view sql, std::span<const Param> args);
  Result<Stmt> Prepare(std::string_view sql);

 private:
  Result<QueryResult> run(std::string_view sql, std::span<const Param> args);
  ConnectionHandle h_;
};

// The DuckDB connection behind raw, or an error naming what raw is.
Result<DuckConn*> AsDuck(RawConn& raw);

class Pool;

// A connection taken from the pool; it goes back to the pool when this object goes away.
// Thread-safety: one task at a time.
class Conn {
 public:
  Conn() = default;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<RawConn> raw) : pool_(std::move(pool)), raw_(std::move(raw)) {}
  ~Conn() { Release(); }
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      Release();
      pool_ = std::move(o.pool_);
      raw_ = std::move(o.raw_);
    }
    return *this;
  }

  explicit operator bool() const { return raw_ != nullptr; }
  // The underlying driver connection.
  RawConn& Raw() const { return *raw_; }

  Status Exec(std::string_view sql, Params args = {});
  Result<Rows> Query(std::string_view sql, Params args = {});
  Result<Stmt> Prepare(std::string_view sql);

  // Hands the connection back to the pool now.
  void Release();
  // Closes the connection instead of handing it back (its state is in doubt).
  void Discard() { raw_.reset(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<RawConn> raw_;
};

// A transaction on a connection of its own. One that is neither committed nor rolled back is
// rolled back when it goes away. Thread-safety: one task at a time.
class Tx {
 public:
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}
  ~Tx();
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;

  Status Exec(std::string_view sql, Params args = {});
  Result<Rows> Query(std::string_view sql, Params args = {});
  // A statement that runs inside this transaction; it must go before the transaction ends.
  Result<Stmt> Prepare(std::string_view sql);
  Status Commit();
  Status Rollback();

 private:
  Conn conn_;
  bool done_ = false;
};

// Makes a new raw connection for the pool.
using Connector = std::function<Result<std::unique_ptr<RawConn>>()>;

// The pool: idle connections for reuse, new ones made when none is idle, no upper limit.
// Thread-safety: safe from any thread.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Connector connect) : connect_(std::move(connect)) {}
  Result<Conn> Take(const Context::Ptr& ctx);
  void Put(std::unique_ptr<RawConn> raw);
  // Closes the idle connections; connections still taken are closed when they come back.
  void Close();
  size_t Idle() const;

 private:
  Connector connect_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<RawConn>> idle_;  // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
};

// ---------------------------------------------------------------------------------------------
// The database.

// A connection string taken apart: an in-memory database or a file path, and DuckDB options.
struct ConnString {
  bool memory = false;
  std::string path;
  std::vector<std::pair<std::string, std::string>> options;  // in the order given
};
// ":memory:" alone or followed by "?options", or "path?name=value&...", read as a URL reference.
Result<ConnString> ParseConnString(std::string_view s);

// A DuckDB option applied while opening unless the connection string names it, or its other name
// (alias, when not empty), in any letter case.
struct Default {
  std::string_view name;
  std::string_view value;
  std::string_view alias;
};

// A DuckDB database with its pool of connections. Thread-safety: safe from any thread.
class DB {
 public:
  // Opens the database that the connection string names, applying its options, and then the
  // defaults it does not name, while opening. A string with an empty file path (nothing before
  // "?") is refused: only ":memory:" is in memory.
  static Result<std::unique_ptr<DB>> Open(std::string_view connString, std::span<const Default> defaults = {});
  // A database handle whose pool makes its connections with connect (and owns no database).
  static std::unique_ptr<DB> WithConnector(Connector connect);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // A connection held by the caller until the Conn goes away. Fails only when ctx is cancelled,
  // the handle is closed or a new connection cannot be made.
  Result<Conn> Take(const Context::Ptr& ctx);

  // Statements on any connection of the pool.
  Status Exec(std::string_view sql, Params args = {});
  Result<Rows> Query(std::string_view sql, Params args = {});
  // The single value of a one-row, one-column query.
  Result<int64_t> QueryInt64(std::string_view sql, Params args = {});
  Result<Tx> Begin(const Context::Ptr& ctx);

  // Closes the pooled connections, then the database itself.
  Status Close();
  Pool& pool() { return *pool_; }

 private:
  DB(DatabaseHandle db, Connector connect);
  std::mutex mu_;
  DatabaseHandle db_;  // guarded by mu_ for Close
  std::shared_ptr<Pool> pool_;
};

// ---------------------------------------------------------------------------------------------
// Appenders.

// A DuckDB appender on one table of a connection's default schema, covering all its columns in
// table order, fed with whole data chunks. Rows handed to it are buffered by DuckDB until a flush
// (or until its buffer fills); a failed flush keeps them, and the next flush tries them again.
// Thread-safety: one task at a time, and only while its connection is not used elsewhere.
class Appender {
 public:
  // Creates the appender; a driver connection that is not DuckDB's is refused.
  static Result<Appender> Create(DriverConn& conn, const char* table);

  // The column types of the table, in order.
  const std::vector<LogicalType>& Types() const { return types_; }
  // Hands a chunk to DuckDB. The chunk's types must be Types() exactly: then DuckDB takes the
  // rows into its buffer before anything can fail, and an error means a failed automatic flush.
  Status AppendChunk(const DataChunk& chunk);
  Status Flush();
  // Stores the buffered rows and closes the appender; it cannot be used afterwards.
  Status Close();
  // Releases the handle, dropping rows still buffered.
  void Reset() { h_.reset(); }

 private:
  explicit Appender(AppenderHandle h) : h_(std::move(h)) {}
  Error lastError(std::string_view what) const;
  AppenderHandle h_;
  std::vector<LogicalType> types_;
};

// Quotes s as an SQL string literal: in single quotes, each single quote doubled.
std::string SQLString(std::string_view s);

}  // namespace ruva::store::db
