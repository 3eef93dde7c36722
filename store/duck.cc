/*
 * Wraps DuckDB's C API in owning C++ types: it opens a database from a connection string, lends
 * out pooled connections, runs statements with bound parameters, reads results cell by cell and
 * appends chunks of rows. A DB call takes a Conn from the Pool, and the Conn passes the SQL to the
 * DuckConn beneath it, which comes back with an error or a QueryResult for Rows to walk. Failures
 * travel back as Result or Status values that carry DuckDB's own message where there is one. A Tx
 * keeps its connection until Commit or Rollback, and an Appender's rows count as written only
 * after a successful Flush or Close. On closing, the pool shuts before the database handle goes,
 * because the pool's connector uses that handle.
 */
#include "store/duck.h"

#include <algorithm>
#include <chrono>

#include "lib/text.h"

// Present in the 1.5 library, missing from the 1.4 header we build against.
extern "C" duckdb_state duckdb_appender_clear(duckdb_appender appender);

namespace ruva::store::db {

// Destroying an appender flushes what it still holds, so the buffer is cleared first. An Appender
// dropped on an error path therefore discards its unflushed rows instead of writing half a batch.
// The destroy call nulls the pointer it is given, which here is just the local copy.
void detail::DestroyAppender::operator()(_duckdb_appender* p) const {
  duckdb_appender_clear(p);
  duckdb_appender_destroy(&p);
}

// The message belongs to the result, so it is copied into a string while the result is still
// alive. The fixed text covers a result that was never filled and one that carries no message.
std::string QueryResult::error() {
  const char* e = filled_ ? duckdb_result_error(&r_) : nullptr;
  return e ? e : "unknown DuckDB error";
}

// Microseconds since the Unix epoch, the unit of DuckDB's TIMESTAMPTZ, so bind() can pass the
// count on unchanged. Finer clock ticks are cut off, not rounded.
Timestamp Timestamp::Now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::microseconds>(d).count()};
}

// Makes a quoted literal for SQL text that cannot take a parameter. A single quote is doubled and
// other bytes pass as they are: it's becomes 'it''s', and an empty input becomes ''.
std::string SQLString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Logical types and chunks.

LogicalType::LogicalType(duckdb_type id) : h_(duckdb_create_logical_type(id)) {}

// The child is only borrowed for the call and stays with its owner; the array type gets a handle
// of its own.
LogicalType LogicalType::Array(const LogicalType& child, idx_t size) {
  return LogicalType(LogicalTypeHandle(duckdb_create_array_type(child.get(), size)));
}

namespace {
// For messages only. Parameters are dropped, so a DECIMAL(10,2) reads as DECIMAL, and a type not
// listed, such as an ENUM, reads as OTHER.
const char* typeName(duckdb_type id) {
  switch (id) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_DECIMAL: return "DECIMAL";
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_LIST: return "LIST";
    case DUCKDB_TYPE_ARRAY: return "ARRAY";
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_UUID: return "UUID";
    default: return "OTHER";
  }
}

// Builds the name from the inside out: for an array of 3 integer lists the recursion first yields
// INTEGER, then INTEGER[], then INTEGER[][3]. The child type calls return new handles that must be
// destroyed, hence the owning wrapper at each level.
std::string typeText(duckdb_logical_type t) {
  duckdb_type id = duckdb_get_type_id(t);
  if (id == DUCKDB_TYPE_ARRAY) {
    LogicalTypeHandle child(duckdb_array_type_child_type(t));
    return fmt::format("{}[{}]", typeText(child.get()), duckdb_array_type_array_size(t));
  }
  if (id == DUCKDB_TYPE_LIST) {
    LogicalTypeHandle child(duckdb_list_type_child_type(t));
    return typeText(child.get()) + "[]";
  }
  return typeName(id);
}

// Compares by structure, since two handles for one type need not be the same pointer. FLOAT[3] and
// FLOAT[4] differ by size, and DECIMAL(10,2) and DECIMAL(10,3) by scale. It is not reflexive: a
// STRUCT, MAP, UNION or ENUM is unequal even to itself.
bool sameType(duckdb_logical_type a, duckdb_logical_type b) {
  duckdb_type id = duckdb_get_type_id(a);
  if (id != duckdb_get_type_id(b)) return false;
  if (id == DUCKDB_TYPE_ARRAY) {
    if (duckdb_array_type_array_size(a) != duckdb_array_type_array_size(b)) return false;
    LogicalTypeHandle ca(duckdb_array_type_child_type(a)), cb(duckdb_array_type_child_type(b));
    return sameType(ca.get(), cb.get());
  }
  if (id == DUCKDB_TYPE_LIST) {
    LogicalTypeHandle ca(duckdb_list_type_child_type(a)), cb(duckdb_list_type_child_type(b));
    return sameType(ca.get(), cb.get());
  }
  // Nested and user-defined types other than arrays and lists are never appended here: counting
  // them as different makes a writer refuse such a table rather than guess.
  if (id == DUCKDB_TYPE_DECIMAL)
    return duckdb_decimal_width(a) == duckdb_decimal_width(b) && duckdb_decimal_scale(a) == duckdb_decimal_scale(b);
  return id != DUCKDB_TYPE_STRUCT && id != DUCKDB_TYPE_MAP && id != DUCKDB_TYPE_UNION && id != DUCKDB_TYPE_ENUM;
}
}  // namespace

std::string LogicalType::ToString() const { return typeText(h_.get()); }
bool LogicalType::operator==(const LogicalType& o) const { return sameType(h_.get(), o.h_.get()); }

// The raw array holds borrowed handles, so the types must stay alive through this call; the chunk
// has one column per entry, in the same order.
DataChunk::DataChunk(const std::vector<LogicalType>& types) {
  std::vector<duckdb_logical_type> raw;
  raw.reserve(types.size());
  for (const auto& t : types) raw.push_back(t.get());
  h_.reset(duckdb_create_data_chunk(raw.data(), raw.size()));
}

// ---------------------------------------------------------------------------------------------
// Rows.

Rows::Rows(QueryResult r) : res_(std::move(r)), open_(true) { columns_ = duckdb_column_count(res_.get()); }

// Steps within the current chunk and fetches another when that one is used up. With a chunk of
// 2048 rows, the step after row 2047 makes row_ 2048, so a new chunk is fetched and row_ starts
// again at 0. The test is a loop so that a chunk without rows is passed over. At the end the
// result is freed and later calls return false.
bool Rows::Next() {
  if (!open_ || err_) return false;
  ++row_;
  while (!chunk_ || row_ >= duckdb_data_chunk_get_size(chunk_.get())) {
    // This destroys the previous chunk, so data pointers that cell() returned for it stop being
    // valid. Values kept across rows have to be copied out first, as scanOne does.
    chunk_.reset(duckdb_fetch_chunk(*res_.get()));
    row_ = 0;
    if (!chunk_) {
      Close();
      return false;
    }
  }
  // Counts rows over the whole result for use in messages, whereas row_ is an index into the
  // current chunk.
  ++rowNumber_;
  return true;
}

// Next returns false both at the end of the rows and when an error is set; this is how a caller
// tells the two apart after its loop.
Status Rows::Err() const {
  if (err_) return Unexpected(*err_);
  return Ok();
}

// Drops the chunk and then the result it came from. Afterwards Next returns false and cell()
// reports that there is no current row. Closing twice does no harm.
void Rows::Close() {
  chunk_.reset();
  res_ = QueryResult();
  open_ = false;
}

// Returns the start of the column's data, not the cell itself: the caller casts it to the stored
// type and indexes it with row_. NULL is refused here, so the scanOne overloads never read the
// undefined bytes behind one.
Result<const void*> Rows::cell(idx_t col, std::string_view want) {
  if (!chunk_) return Unexpected("scan: no current row");
  duckdb_vector v = duckdb_data_chunk_get_vector(chunk_.get(), col);
  // DuckDB gives a null validity mask when no row of the vector is NULL, so the mask is tested
  // before the row's bit.
  uint64_t* validity = duckdb_vector_get_validity(v);
  if (validity && !duckdb_validity_row_is_valid(validity, row_)) {
    const char* name = duckdb_column_name(res_.get(), col);
    return Unexpected("scan row {}, column {} ({}): NULL cannot be read as {}", rowNumber_, col,
                      Quote(name ? name : ""), want);
  }
  return static_cast<const void*>(duckdb_vector_get_data(v));
}

namespace {
// Names the column but no row, because a type mismatch holds for the whole column. The column
// index in the message counts from 0.
Error wrongType(duckdb_result* r, idx_t col, std::string_view want) {
  const char* name = duckdb_column_name(r, col);
  return Errorf("scan column {} ({}): a {} value cannot be read as {}", col, Quote(name ? name : ""),
                typeName(duckdb_column_type(r, col)), want);
}
}  // namespace

namespace {
// T must have the exact width DuckDB stores for the column's type, since the index steps by
// sizeof(T); a wrong T would read from the wrong row.
template <typename T>
T at(const void* data, idx_t row) {
  return static_cast<const T*>(data)[row];
}

// Sign-extends to 128 bits in two halves: 5 becomes lower 5 and upper 0, while -1 becomes a lower
// half of all ones and upper -1.
duckdb_hugeint widen(int64_t v) { return {static_cast<uint64_t>(v), v < 0 ? -1 : 0}; }

// The cell as a DuckDB value of its column's type, for DuckDB to write as text; null for a type
// that has no single text form here (lists, structs, maps and the like).
duckdb_value scalarValue(duckdb_logical_type t, const void* data, idx_t row) {
  // The value returned is newly made and the caller must destroy it, which scanOne does through
  // its ValueHandle.
  switch (duckdb_get_type_id(t)) {
    case DUCKDB_TYPE_BOOLEAN: return duckdb_create_bool(at<bool>(data, row));
    case DUCKDB_TYPE_TINYINT: return duckdb_create_int8(at<int8_t>(data, row));
    case DUCKDB_TYPE_SMALLINT: return duckdb_create_int16(at<int16_t>(data, row));
    case DUCKDB_TYPE_INTEGER: return duckdb_create_int32(at<int32_t>(data, row));
    case DUCKDB_TYPE_BIGINT: return duckdb_create_int64(at<int64_t>(data, row));
    case DUCKDB_TYPE_HUGEINT: return duckdb_create_hugeint(at<duckdb_hugeint>(data, row));
    case DUCKDB_TYPE_UTINYINT: return duckdb_create_uint8(at<uint8_t>(data, row));
    case DUCKDB_TYPE_USMALLINT: return duckdb_create_uint16(at<uint16_t>(data, row));
    case DUCKDB_TYPE_UINTEGER: return duckdb_create_uint32(at<uint32_t>(data, row));
    case DUCKDB_TYPE_UBIGINT: return duckdb_create_uint64(at<uint64_t>(data, row));
    case DUCKDB_TYPE_UHUGEINT: return duckdb_create_uhugeint(at<duckdb_uhugeint>(data, row));
    case DUCKDB_TYPE_FLOAT: return duckdb_create_float(at<float>(data, row));
    case DUCKDB_TYPE_DOUBLE: return duckdb_create_double(at<double>(data, row));
    case DUCKDB_TYPE_DECIMAL: {
      // A decimal is stored as a whole number in an integer whose size depends on the width. For
      // example, 12.34 in a DECIMAL(4,2) is the int16_t 1234, which is widened to {1234, 0} and
      // gets its point back from scale 2.
      duckdb_decimal d{duckdb_decimal_width(t), duckdb_decimal_scale(t), {}};
      switch (duckdb_decimal_internal_type(t)) {
        case DUCKDB_TYPE_SMALLINT: d.value = widen(at<int16_t>(data, row)); break;
        case DUCKDB_TYPE_INTEGER: d.value = widen(at<int32_t>(data, row)); break;
        case DUCKDB_TYPE_BIGINT: d.value = widen(at<int64_t>(data, row)); break;
        case DUCKDB_TYPE_HUGEINT: d.value = at<duckdb_hugeint>(data, row); break;
        default: return nullptr;
      }
      return duckdb_create_decimal(d);
    }
    case DUCKDB_TYPE_DATE: return duckdb_create_date(at<duckdb_date>(data, row));
    case DUCKDB_TYPE_TIME: return duckdb_create_time(at<duckdb_time>(data, row));
    case DUCKDB_TYPE_TIME_TZ: return duckdb_create_time_tz_value(at<duckdb_time_tz>(data, row));
    case DUCKDB_TYPE_TIMESTAMP: return duckdb_create_timestamp(at<duckdb_timestamp>(data, row));
    case DUCKDB_TYPE_TIMESTAMP_TZ: return duckdb_create_timestamp_tz(at<duckdb_timestamp>(data, row));
    case DUCKDB_TYPE_TIMESTAMP_S: return duckdb_create_timestamp_s(at<duckdb_timestamp_s>(data, row));
    case DUCKDB_TYPE_TIMESTAMP_MS: return duckdb_create_timestamp_ms(at<duckdb_timestamp_ms>(data, row));
    case DUCKDB_TYPE_TIMESTAMP_NS: return duckdb_create_timestamp_ns(at<duckdb_timestamp_ns>(data, row));
    case DUCKDB_TYPE_INTERVAL: return duckdb_create_interval(at<duckdb_interval>(data, row));
    case DUCKDB_TYPE_BLOB: {
      // A short string lies inside the duckdb_string_t itself, so the data pointer may point into
      // this local copy. It has to outlive the create call below.
      auto s = at<duckdb_string_t>(data, row);
      const char* bytes = duckdb_string_t_data(&s);
      return duckdb_create_blob(reinterpret_cast<const uint8_t*>(bytes), duckdb_string_t_length(s));
    }
    case DUCKDB_TYPE_BIT: {
      // duckdb_bit is the stored form itself: a byte of padding count, then the bits.
      auto s = at<duckdb_string_t>(data, row);
      const char* bytes = duckdb_string_t_data(&s);
      return duckdb_create_bit({reinterpret_cast<uint8_t*>(const_cast<char*>(bytes)), duckdb_string_t_length(s)});
    }
    case DUCKDB_TYPE_UUID: {
      // Stored with the top bit flipped, so that UUIDs order as signed 128-bit integers.
      auto h = at<duckdb_hugeint>(data, row);
      // Flipping the same bit again undoes it: the all-zero UUID is stored with only the top bit
      // of its upper half set, and the XOR turns that back to 0.
      return duckdb_create_uuid({h.lower, static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63)});
    }
    case DUCKDB_TYPE_ENUM:
      // An enum cell is an index into the type's labels, stored in the smallest unsigned integer
      // that fits their number. The type goes along with the index so that DuckDB can find the
      // label.
      switch (duckdb_enum_internal_type(t)) {
        case DUCKDB_TYPE_UTINYINT: return duckdb_create_enum_value(t, at<uint8_t>(data, row));
        case DUCKDB_TYPE_USMALLINT: return duckdb_create_enum_value(t, at<uint16_t>(data, row));
        case DUCKDB_TYPE_UINTEGER: return duckdb_create_enum_value(t, at<uint32_t>(data, row));
        default: return nullptr;
      }
    default: return nullptr;
  }
}
}  // namespace

// NULL is reported before the type is looked at, and dst changes only on success. The text is
// copied, so it stays valid after Next moves to another chunk.
Status Rows::scanOne(idx_t col, std::string& dst) {
  auto p = cell(col, "text");
  if (!p) return Unexpected(p.error());
  if (duckdb_column_type(res_.get(), col) == DUCKDB_TYPE_VARCHAR) {
    // A local copy again, as a short string's bytes lie inside it. The assignment goes by length,
    // so text with a NUL byte in it is kept whole.
    auto s = at<duckdb_string_t>(*p, row_);
    dst.assign(duckdb_string_t_data(&s), duckdb_string_t_length(s));
    return Ok();
  }
  // Any other scalar: DuckDB's own VARCHAR cast writes its text, so a number reads as SQL shows
  // it (a catalogue may keep its identifiers as integers). Made without a session, the cast
  // writes a TIMESTAMPTZ in UTC whatever the session's time zone.
  LogicalTypeHandle type(duckdb_column_logical_type(res_.get(), col));
  ValueHandle v(scalarValue(type.get(), *p, row_));
  if (!v) return Unexpected(wrongType(res_.get(), col, "text"));
  char* text = duckdb_get_varchar(v.get());
  if (!text) return Unexpected(wrongType(res_.get(), col, "text"));
  // The text was allocated by DuckDB, so it is copied and then handed back to duckdb_free, not to
  // free or delete.
  dst.assign(text);
  duckdb_free(text);
  return Ok();
}

// Accepts integer types whose full range fits in int64_t. UBIGINT and HUGEINT are refused even
// when the value at hand is small, so a sum() over an INTEGER column, which DuckDB returns as
// HUGEINT, needs a cast in the SQL; count(*) is a BIGINT and reads directly.
Status Rows::scanOne(idx_t col, int64_t& dst) {
  duckdb_type t = duckdb_column_type(res_.get(), col);
  auto p = cell(col, "an integer");
  if (!p) return Unexpected(p.error());
  switch (t) {
    case DUCKDB_TYPE_TINYINT: dst = static_cast<const int8_t*>(*p)[row_]; break;
    case DUCKDB_TYPE_SMALLINT: dst = static_cast<const int16_t*>(*p)[row_]; break;
    case DUCKDB_TYPE_INTEGER: dst = static_cast<const int32_t*>(*p)[row_]; break;
    case DUCKDB_TYPE_BIGINT: dst = static_cast<const int64_t*>(*p)[row_]; break;
    case DUCKDB_TYPE_UTINYINT: dst = static_cast<const uint8_t*>(*p)[row_]; break;
    case DUCKDB_TYPE_USMALLINT: dst = static_cast<const uint16_t*>(*p)[row_]; break;
    case DUCKDB_TYPE_UINTEGER: dst = static_cast<const uint32_t*>(*p)[row_]; break;
    default: return Unexpected(wrongType(res_.get(), col, "an integer"));
  }
  return Ok();
}

// Integers and decimals are not converted. A literal such as 1.5 is a DECIMAL in DuckDB and needs
// a cast to DOUBLE before it can be read here. Widening a FLOAT is exact, so a stored 0.1 shows
// its single-precision error.
Status Rows::scanOne(idx_t col, double& dst) {
  duckdb_type t = duckdb_column_type(res_.get(), col);
  auto p = cell(col, "a float");
  if (!p) return Unexpected(p.error());
  switch (t) {
    case DUCKDB_TYPE_FLOAT: dst = static_cast<const float*>(*p)[row_]; break;
    case DUCKDB_TYPE_DOUBLE: dst = static_cast<const double*>(*p)[row_]; break;
    default: return Unexpected(wrongType(res_.get(), col, "a float"));
  }
  return Ok();
}

// The type is checked before the cell, the reverse of the number overloads, so a NULL in a column
// of another type is reported as a wrong type.
Status Rows::scanOne(idx_t col, bool& dst) {
  if (duckdb_column_type(res_.get(), col) != DUCKDB_TYPE_BOOLEAN) return Unexpected(wrongType(res_.get(), col, "a boolean"));
  auto p = cell(col, "a boolean");
  if (!p) return Unexpected(p.error());
  dst = static_cast<const bool*>(*p)[row_];
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Statements.

namespace {
// Binds by position after checking the count, so a missing or surplus argument fails before
// anything is bound. A failure midway leaves the earlier parameters bound; Stmt::Run clears them
// before its next use.
Status bind(duckdb_prepared_statement st, std::span<const Param> args) {
  idx_t want = duckdb_nparams(st);
  if (want != args.size()) return Unexpected("statement takes {} parameters, {} given", want, args.size());
  for (idx_t i = 0; i < args.size(); ++i) {
    // DuckDB numbers parameters from 1, and the messages use the same number.
    idx_t at = i + 1;
    // Starts as success, so a type added to Param needs a branch below; without one it would pass
    // this loop unbound.
    duckdb_state s = DuckDBSuccess;
    const Param& a = args[i];
    if (std::holds_alternative<Null>(a)) {
      s = duckdb_bind_null(st, at);
    } else if (auto* t = std::get_if<std::string_view>(&a)) {
      // A DuckDB VARCHAR holds UTF-8. Checking here gives a message with the parameter's number
      // and the offending text.
      if (!ValidUTF8(*t)) return Unexpected("parameter {}: text is not valid UTF-8: {}", at, Quote(*t));
      s = duckdb_bind_varchar_length(st, at, t->data(), t->size());
    } else if (auto* d = std::get_if<double>(&a)) {
      s = duckdb_bind_double(st, at, *d);
    } else if (auto* i32 = std::get_if<int32_t>(&a)) {
      s = duckdb_bind_int32(st, at, *i32);
    } else if (auto* i64 = std::get_if<int64_t>(&a)) {
      s = duckdb_bind_int64(st, at, *i64);
    } else if (auto* ts = std::get_if<Timestamp>(&a)) {
      s = duckdb_bind_timestamp_tz(st, at, duckdb_timestamp{ts->micros});
    }
    if (s != DuckDBSuccess) {
      const char* e = duckdb_prepare_error(st);
      return Unexpected("parameter {}: {}", at, e ? e : "DuckDB refused the value");
    }
  }
  return Ok();
}
}  // namespace

Result<Stmt> DuckConn::Prepare(std::string_view sql) {
  // A string_view need not end in a NUL byte, which the C call relies on, so the SQL is copied.
  std::string text(sql);
  duckdb_prepared_statement raw = nullptr;
  duckdb_state ps = duckdb_prepare(h_.get(), text.c_str(), &raw);
  PreparedHandle st(raw);  // owned also when the prepare failed
  if (ps != DuckDBSuccess) {
    const char* e = duckdb_prepare_error(raw);
    return Unexpected(Error(e ? e : "prepare failed"));
  }
  return Stmt(std::move(st));
}

// A statement can be run again with other arguments: the old bindings are cleared first, so no
// value from an earlier run can stand in for a new one. When execution fails, the result still
// holds the message, which is read before it is destroyed.
Result<QueryResult> Stmt::Run(std::span<const Param> args) {
  if (duckdb_clear_bindings(h_.get()) != DuckDBSuccess) return Unexpected("could not clear the bound parameters");
  if (auto b = bind(h_.get(), args); !b) return Unexpected(b.error());
  QueryResult res;
  if (duckdb_execute_prepared(h_.get(), res.out()) != DuckDBSuccess) return Unexpected(Error(res.error()));
  return res;
}

Status Stmt::Exec(std::span<const Param> args) {
  auto r = Run(args);
  if (!r) return Unexpected(r.error());
  return Ok();
}

// Without arguments the text goes to duckdb_query, which accepts several statements separated by
// semicolons. With arguments it has to be prepared, and DuckDB prepares a single statement at a
// time. So adding a parameter to a multi-statement script makes it fail.
Result<QueryResult> DuckConn::run(std::string_view sql, std::span<const Param> args) {
  if (args.empty()) {
    std::string text(sql);
    QueryResult res;
    if (duckdb_query(h_.get(), text.c_str(), res.out()) != DuckDBSuccess) return Unexpected(Error(res.error()));
    return res;
  }
  auto st = Prepare(sql);
  if (!st) return Unexpected(st.error());
  return st->Run(args);
}

Status DuckConn::Exec(std::string_view sql, std::span<const Param> args) {
  auto r = run(sql, args);
  if (!r) return Unexpected(r.error());
  return Ok();
}

Result<Rows> DuckConn::Query(std::string_view sql, std::span<const Param> args) {
  auto r = run(sql, args);
  if (!r) return Unexpected(r.error());
  return Rows(std::move(*r));
}

// The pool deals in RawConn, and a connector given to WithConnector may produce some other kind.
// Such a connection gets an error here. The pointer returned is borrowed from raw.
Result<DuckConn*> AsDuck(RawConn& raw) {
  if (auto* d = dynamic_cast<DuckConn*>(&raw)) return d;
  return Unexpected("not a DuckDB connection: {}", TypeName(raw));
}

// ---------------------------------------------------------------------------------------------
// Pool, connections, transactions.

Result<Conn> Pool::Take(const Context::Ptr& ctx) {
  // Cancellation is looked at once, on entry, and a null context means it is not looked at. There
  // is no upper limit: when nothing is idle, another connection is opened.
  if (ctx && ctx->Cancelled()) return Unexpected("context canceled");
  {
    std::lock_guard lock(mu_);
    if (closed_) return Unexpected("database is closed");
    if (!idle_.empty()) {
      // Takes the connection returned last, so under light use the same few are reused.
      auto raw = std::move(idle_.back());
      idle_.pop_back();
      return Conn(shared_from_this(), std::move(raw));
    }
  }
  // No idle connection: make one, outside the lock, since opening may take a while.
  auto raw = connect_();
  if (!raw) return Unexpected(raw.error());
  return Conn(shared_from_this(), std::move(*raw));
}

// Takes ownership in all cases. A connection that says it is not reusable is destroyed instead of
// kept, and so is one that comes back after Close.
void Pool::Put(std::unique_ptr<RawConn> raw) {
  if (auto* d = dynamic_cast<DriverConn*>(raw.get()); d && !d->Reusable()) return;
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released before the connection closes.
  std::unique_ptr<RawConn> drop;
  std::lock_guard lock(mu_);
  if (closed_) {
    drop = std::move(raw);  // closed after the lock is released
    return;
  }
  idle_.push_back(std::move(raw));
}

// Closes the idle connections, once more after the lock is released because drop is declared
// first. Connections on loan are left alone; Put drops them when they come back, since closed_ is
// now set.
void Pool::Close() {
  std::vector<std::unique_ptr<RawConn>> drop;
  std::lock_guard lock(mu_);
  closed_ = true;
  drop.swap(idle_);
}

size_t Pool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// Hands the connection back while pool_ is still set, then lets go of the pool. If there is no
// pool, the reset of raw_ closes the connection. A second call finds both empty and does nothing.
void Conn::Release() {
  if (raw_ && pool_) pool_->Put(std::move(raw_));
  raw_.reset();
  pool_.reset();
}

// The Conn must still hold a connection, as raw_ is dereferenced without a test; after Release it
// must not be used.
Status Conn::Exec(std::string_view sql, Params args) {
  auto d = AsDuck(*raw_);
  if (!d) return Unexpected(d.error());
  return (*d)->Exec(sql, std::span<const Param>(args.begin(), args.size()));
}

Result<Rows> Conn::Query(std::string_view sql, Params args) {
  auto d = AsDuck(*raw_);
  if (!d) return Unexpected(d.error());
  return (*d)->Query(sql, std::span<const Param>(args.begin(), args.size()));
}

// The statement keeps working on this connection, so hold the Conn for as long as the Stmt is in
// use. Once released, the connection may be lent to another caller.
Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto d = AsDuck(*raw_);
  if (!d) return Unexpected(d.error());
  return (*d)->Prepare(sql);
}

// After Commit or Rollback the connection has been released, so the done_ test here and in the
// methods below also prevents use of an empty Conn.
Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (done_) return Unexpected("transaction has already been committed or rolled back");
  return conn_.Prepare(sql);
}

// A Tx that goes away unfinished undoes its work, which makes an early return on error enough to
// roll back. The test of conn_ skips a Tx whose connection has been moved away. A destructor
// cannot report a failure, so the status is dropped.
Tx::~Tx() {
  if (!done_ && conn_) (void)Rollback();
}

Status Tx::Exec(std::string_view sql, Params args) {
  if (done_) return Unexpected("transaction has already been committed or rolled back");
  return conn_.Exec(sql, args);
}

Result<Rows> Tx::Query(std::string_view sql, Params args) {
  if (done_) return Unexpected("transaction has already been committed or rolled back");
  return conn_.Query(sql, args);
}

Status Tx::Commit() {
  if (done_) return Unexpected("transaction has already been committed or rolled back");
  // Set before COMMIT runs, so a failed commit can be neither repeated nor rolled back again by
  // the destructor.
  done_ = true;
  auto st = conn_.Exec("COMMIT");
  if (!st) {
    // A failed commit may leave the transaction open: end it before the connection is reused.
    if (!conn_.Exec("ROLLBACK")) conn_.Discard();
  }
  // Comes last, since after this another caller may take the connection. The status returned is
  // that of the COMMIT, whatever the clean-up did.
  conn_.Release();
  return st;
}

Status Tx::Rollback() {
  if (done_) return Unexpected("transaction has already been committed or rolled back");
  done_ = true;
  auto st = conn_.Exec("ROLLBACK");
  // If the rollback fails, the transaction may still be open, and a later user of the connection
  // would find itself inside it. So the connection is discarded, not pooled.
  if (!st) conn_.Discard();
  conn_.Release();
  return st;
}

// ---------------------------------------------------------------------------------------------
// Connection strings.

namespace {
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that isHex accepts; anything that is not a digit or a to f is treated as A
// to F.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Checks the percent escapes of s; decodes them (and '+' as a space in query form) into out.
Status unescape(std::string_view s, bool query, std::string* out) {
  // With a null out this only checks. For %41 the digits give 4 * 16 + 1 = 65, the letter A, and i
  // then skips both digits. An escape cut short, such as %4 at the end of s, is an error.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return Unexpected("invalid URL escape {}", Quote(s.substr(i, 3)));
      if (out) *out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (out) {
      *out += (query && c == '+') ? ' ' : c;
    }
  }
  return Ok();
}

// A scheme starts with a letter; digits, plus, minus and dot may follow.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The checks a URL-reference parser makes on text that names a local file: no control
// characters, a scheme well formed when there is one, no colon in a first segment without one,
// and well-formed percent escapes.
Status checkURLReference(std::string_view s) {
  // The cast matters where char is signed: bytes of non-ASCII UTF-8 text would otherwise be
  // negative and be taken for control characters.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Unexpected("invalid control character in URL");
  // A colon in the query or fragment says nothing about a scheme, so the search stops before them.
  std::string_view beforeQuery = s.substr(0, s.find_first_of("?#"));
  bool scheme = false;
  for (size_t i = 0; i < beforeQuery.size(); ++i) {
    char c = beforeQuery[i];
    if (c == ':') {
      if (i == 0) return Unexpected("missing protocol scheme");
      scheme = true;
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  // With a_b:c.db the underscore ends the scheme search, and the colon in the first segment is an
  // error; ./a_b:c.db passes because its first segment is just the dot. C:/x.db passes too, with C
  // read as a scheme.
  if (!scheme) {
    std::string_view first = beforeQuery.substr(0, beforeQuery.find('/'));
    if (first.find(':') != std::string_view::npos)
      return Unexpected("first path segment in URL cannot contain colon");
  }
  return unescape(beforeQuery, false, nullptr);
}
}  // namespace

// Splits out.db?threads=8&access_mode=read_only into the path out.db and two options. For
// :memory:?threads=8 the memory flag is set and the path stays empty. Memory is recognised only
// when the name stands alone or is followed by a question mark; :memory:x is parsed as a path and
// fails on its leading colon.
Result<ConnString> ParseConnString(std::string_view s) {
  constexpr std::string_view memory = ":memory:";
  ConnString cs;
  std::string_view rest = s;
  if (s == memory || s.starts_with(std::string(memory) + "?")) {
    cs.memory = true;
    rest = s.substr(memory.size());
  }
  auto fail = [&](const Error& e) { return Unexpected("parse {}: {}", Quote(s), e); };
  if (auto st = checkURLReference(rest); !st) return fail(st.error());

  size_t q = rest.find('?');
  // The path is kept as written: its escapes have been checked but are not decoded, so a%20b.db
  // names a file with %20 in it.
  if (!cs.memory) cs.path = std::string(rest.substr(0, q));
  if (q == std::string_view::npos) return cs;
  std::string_view query = rest.substr(q + 1);
  query = query.substr(0, query.find('#'));
  // Checks everything after the question mark, the fragment included, before any option is stored.
  if (auto st = unescape(rest.substr(q + 1), true, nullptr); !st) return fail(st.error());
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would begin the same
    // query again without end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Pairs are split before they are decoded, so an escaped semicolon, ampersand or equals sign
    // (%3B, %26, %3D) can be part of a value. Only a bare semicolon is refused.
    if (pair.find(';') != std::string_view::npos) return fail(Error("invalid semicolon separator in query"));
    size_t eq = pair.find('=');
    std::string name, value;
    // The first equals sign divides the pair: a=b=c gives the name a and the value b=c. A pair
    // without one becomes a name with an empty value.
    if (auto st = unescape(pair.substr(0, eq), true, &name); !st) return fail(st.error());
    if (eq != std::string_view::npos)
      if (auto st = unescape(pair.substr(eq + 1), true, &value); !st) return fail(st.error());
    cs.options.emplace_back(std::move(name), std::move(value));
  }
  return cs;
}

// ---------------------------------------------------------------------------------------------
// The database.

DB::DB(DatabaseHandle db, Connector connect) : db_(std::move(db)), pool_(std::make_shared<Pool>(std::move(connect))) {}

DB::~DB() { (void)Close(); }

// Makes a DB that owns no database: the handle is empty, and connections come solely from the
// given connector.
std::unique_ptr<DB> DB::WithConnector(Connector connect) {
  return std::unique_ptr<DB>(new DB(DatabaseHandle(), std::move(connect)));
}

// Options in the connection string take precedence over defaults. Config, database and error text
// come from the C API, so each is put in an owning handle or freed on the failure paths as well.
Result<std::unique_ptr<DB>> DB::Open(std::string_view connString, std::span<const Default> defaults) {
  auto cs = ParseConnString(connString);
  if (!cs) return Unexpected(cs.error());
  // DuckDB opens an empty path in memory. Taking that for the user's intent would lose a whole
  // run's output behind a report of success (a script's "$OUT?threads=8" with OUT unset), so only
  // ":memory:" says so.
  if (!cs->memory && cs->path.empty())
    return Unexpected("invalid connection string {}: no file path; use \":memory:\" for a database in memory",
                      Quote(connString));

  duckdb_config rawConfig = nullptr;
  if (duckdb_create_config(&rawConfig) != DuckDBSuccess) {
    ConfigHandle drop(rawConfig);
    return Unexpected("could not create a DuckDB configuration");
  }
  ConfigHandle config(rawConfig);
  auto& options = cs->options;
  for (const Default& d : defaults) {
    // DuckDB takes option names in any letter case.
    const bool named = std::any_of(options.begin(), options.end(), [&](const auto& o) {
      return EqualFoldASCII(o.first, d.name) || (!d.alias.empty() && EqualFoldASCII(o.first, d.alias));
    });
    // A default is added only if neither its name nor its alias is present: max_memory with the
    // alias memory_limit is left out when the string has Memory_Limit=2GB. Added defaults join the
    // list being searched, so of two defaults with one name the first wins.
    if (!named) options.emplace_back(std::string(d.name), std::string(d.value));
  }
  for (const auto& [name, value] : options) {
    // An unknown name is accepted here and refused by the open; a refused value is reported only
    // by the return code, and the open would go on with the default.
    if (duckdb_set_config(config.get(), name.c_str(), value.c_str()) != DuckDBSuccess)
      return Unexpected("invalid value {} for DuckDB option {}", Quote(value), Quote(name));
  }

  duckdb_database raw = nullptr;
  char* err = nullptr;
  // A null path is how DuckDB is asked for a database in memory.
  duckdb_state st = duckdb_open_ext(cs->memory ? nullptr : cs->path.c_str(), &raw, config.get(), &err);
  DatabaseHandle db(raw);
  if (st != DuckDBSuccess) {
    // The message is copied before duckdb_free releases it.
    std::string msg = err ? err : "could not open the database";
    if (err) duckdb_free(err);
    return Unexpected(Error(std::move(msg)));
  }
  // Read out before db is moved into the DB below. Moving the owner leaves the pointer's value
  // unchanged, so the connector can go on using it, but only while the DB keeps the database open.
  duckdb_database handle = db.get();
  Connector connect = [handle]() -> Result<std::unique_ptr<RawConn>> {
    duckdb_connection c = nullptr;
    if (duckdb_connect(handle, &c) != DuckDBSuccess) {
      ConnectionHandle drop(c);
      return Unexpected("could not connect to the DuckDB database");
    }
    return std::unique_ptr<RawConn>(new DuckConn(ConnectionHandle(c)));
  };
  return std::unique_ptr<DB>(new DB(std::move(db), std::move(connect)));
}

Result<Conn> DB::Take(const Context::Ptr& ctx) { return pool_->Take(ctx); }

// Takes a connection for this one call, and the next call may get a different one. Work that
// depends on one session, such as temporary tables or a transaction, needs Take or Begin.
Status DB::Exec(std::string_view sql, Params args) {
  auto c = pool_->Take(nullptr);
  if (!c) return Unexpected(c.error());
  return c->Exec(sql, args);
}

// The Conn ends with this call while the Rows live on. That works because duckdb_query and
// duckdb_execute_prepared return materialised results, which are read without the connection.
Result<Rows> DB::Query(std::string_view sql, Params args) {
  auto c = pool_->Take(nullptr);
  if (!c) return Unexpected(c.error());
  return c->Query(sql, args);
}

Result<int64_t> DB::QueryInt64(std::string_view sql, Params args) {
  auto rows = Query(sql, args);
  if (!rows) return Unexpected(rows.error());
  int64_t v = 0;
  if (auto s = rows->ScanFirst(v); !s) return Unexpected(s.error());
  return v;
}

// The context matters only while the connection is taken; cancelling it later does not end the
// transaction. The Tx then owns the connection, so statements meant to be part of it must go
// through the Tx.
Result<Tx> DB::Begin(const Context::Ptr& ctx) {
  auto c = pool_->Take(ctx);
  if (!c) return Unexpected(c.error());
  if (auto s = c->Exec("BEGIN TRANSACTION"); !s) return Unexpected(s.error());
  return Tx(std::move(*c));
}

// The pool closes first: from then on Take refuses and the idle connections are gone before the
// database handle is released. A second call finds both empty, so the destructor may follow an
// explicit Close.
Status DB::Close() {
  pool_->Close();
  std::lock_guard lock(mu_);
  db_.reset();
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Appenders.

Error Appender::lastError(std::string_view what) const {
  // Copies the message while the appender that owns it is alive. A creation that left no appender
  // gets the fallback text.
  const char* e = h_ ? duckdb_appender_error(h_.get()) : nullptr;
  return Error(e ? std::string(e) : fmt::format("appender {} failed", what));
}

// The null schema leaves DuckDB to look the table up in its default one. The column types are
// recorded in table order, so that a caller can compare them with those of the chunks it means to
// append.
Result<Appender> Appender::Create(DriverConn& conn, const char* table) {
  auto* duck = dynamic_cast<DuckConn*>(&conn);
  if (!duck) return Unexpected("cannot create a DuckDB appender on a {} connection", TypeName(conn));
  duckdb_appender raw = nullptr;
  duckdb_state st = duckdb_appender_create(duck->get(), nullptr, table, &raw);
  Appender a{AppenderHandle(raw)};  // owned also when the creation failed
  if (st != DuckDBSuccess) return Unexpected(a.lastError("creation"));
  idx_t n = duckdb_appender_column_count(raw);
  for (idx_t i = 0; i < n; ++i) a.types_.emplace_back(LogicalTypeHandle(duckdb_appender_column_type(raw, i)));
  return a;
}

Status Appender::AppendChunk(const DataChunk& chunk) {
  if (!h_) return Unexpected("appender is closed");
  if (duckdb_append_data_chunk(h_.get(), chunk.get()) != DuckDBSuccess) return Unexpected(lastError("append"));
  return Ok();
}

// Buffered rows reach the table here, so a violated constraint such as a duplicate key may surface
// now and not at the AppendChunk that brought the row.
Status Appender::Flush() {
  if (!h_) return Unexpected("appender is closed");
  if (duckdb_appender_flush(h_.get()) != DuckDBSuccess) return Unexpected(lastError("flush"));
  return Ok();
}

// Flushes and ends the appender; skipping this call loses the rows still buffered, because the
// deleter clears them. If closing fails, the handle is kept for its message and the deleter later
// drops what was not written. After success, further calls report a closed appender.
Status Appender::Close() {
  if (!h_) return Unexpected("appender is closed");
  if (duckdb_appender_close(h_.get()) != DuckDBSuccess) return Unexpected(lastError("close"));
  h_.reset();
  return Ok();
}

}  // namespace ruva::store::db
