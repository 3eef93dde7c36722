#include "store/store.h"

#include <cstring>
#include <optional>
#include <utility>

#include "lib/path.h"
#include "lib/scope_exit.h"
#include "lib/text.h"
#include "store/duck.h"
#include "store/store_internal.h"

namespace ruva::store {

// Made before main runs and only read afterwards, so tasks share it without a lock.
const re2::RE2 memoryLimitPattern(R"((?i)^[0-9]+(\.[0-9]+)?\s*[KMGT]?i?B$)");

namespace {

constexpr int64_t kTables = 4;

Status setCompression(db::DB& d, const std::string& choice) {
  if (choice == "auto") return Ok();
  if (choice == "uncompressed") {
    if (auto s = d.Exec("PRAGMA force_compression='uncompressed'"); !s) return Unexpected("force_compression: {}", s.error());
    return Ok();
  }
  return Unexpected("invalid --compression {}, want uncompressed or auto", Quote(choice));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Store.

struct Store::Impl {
  std::unique_ptr<db::DB> db;
};

db::DB& StoreAccess::DB(Store& st) { return *st.impl_->db; }

std::unique_ptr<Store> StoreAccess::Make(std::unique_ptr<db::DB> handle) {
  auto impl = std::make_unique<Store::Impl>();
  impl->db = std::move(handle);
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

// The DuckDB settings of every database the store opens, unless its connection string gives them.
constexpr db::Default kDefaults[] = {
    // A run commits every few hundred rows. With DuckDB's default threshold (16 MiB of log) that
    // checkpoints every few commits, each rewriting the partly filled row group: a third of the
    // speed and a quarter more file.
    {"checkpoint_threshold", "1GB", "wal_autocheckpoint"},
    // A path (s3://, https://, md:, the catalogue's too) must not make a batch run download and
    // load code by itself.
    {"autoinstall_known_extensions", "false", ""},
    {"autoload_known_extensions", "false", ""},
};

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const std::string& limit,
                                           const std::string& compression) {
  auto opened = db::DB::Open(path, kDefaults);
  if (!opened) return Unexpected(opened.error());
  db::DB& d = **opened;

  if (!limit.empty()) {
    if (!re2::RE2::PartialMatch(limit, memoryLimitPattern))
      return Unexpected("invalid --memory-limit {}, want e.g. 4GB", Quote(limit));
    // The pattern admits no quote, so the limit forms a string literal as it stands.
    if (auto s = d.Exec(fmt::format("SET memory_limit='{}'", limit)); !s) return Unexpected("memory_limit: {}", s.error());
  }
  if (auto s = setCompression(d, compression); !s) return Unexpected(s.error());

  auto count = d.QueryInt64(probeSQL);
  if (!count) return Unexpected("probe schema: {}", count.error());
  if (*count == 0) {
    if (auto s = d.Exec(schemaSQL); !s) return Unexpected("schema: {}", s.error());
  } else if (*count != kTables) {
    return Unexpected(
        "{} has an incompatible schema: found {} of the {} tables in ruva store/schema.sql; rebuild it rather than "
        "upgrading in place",
        path, *count, kTables);
  }
  return StoreAccess::Make(std::move(*opened));
}

Status Store::Close() { return impl_->db->Close(); }

Status Store::RecordModel(const std::string& model, int64_t dim, double window, double hop, int64_t rate) {
  db::DB& d = *impl_->db;
  auto differing = d.QueryInt64(
      "SELECT COUNT(*) FROM embedding_model\n"
      "        WHERE model != ? OR window_s != ? OR hop_s != ? OR sample_rate != ?",
      {model, window, hop, rate});
  if (!differing) return Unexpected(differing.error());
  if (*differing > 0) return Unexpected("database already holds embeddings from a different model/window/hop; use a new --db");
  return d.Exec(
      "INSERT INTO embedding_model VALUES (?,?,?,?,?,?)\n"
      "        ON CONFLICT (model) DO NOTHING",
      {model, dim, window, hop, rate, db::Timestamp::Now()});
}

Result<Unfinished> Store::RemoveUnfinished() {
  // Only a run of this program writes these tables, and a hash without a file row is processed
  // again by the run that follows; its old rows would be stored twice. Reads the hash columns only.
  auto tx = impl_->db->Begin(Context::Background());
  if (!tx) return Unexpected(tx.error());
  Unfinished u;
  {
    auto rows = tx->Query(
        "SELECT (SELECT count(*) FROM (SELECT xxh64_hash FROM embedding UNION SELECT xxh64_hash FROM detection)\n"
        "          WHERE xxh64_hash NOT IN (SELECT xxh64_hash FROM file)),\n"
        "       (SELECT count(*) FROM embedding WHERE xxh64_hash NOT IN (SELECT xxh64_hash FROM file)),\n"
        "       (SELECT count(*) FROM detection WHERE xxh64_hash NOT IN (SELECT xxh64_hash FROM file))");
    if (!rows) return Unexpected(rows.error());
    if (auto s = rows->ScanFirst(u.recordings, u.embeddings, u.detections); !s) return Unexpected(s.error());
  }
  if (u.recordings == 0) return u;  // the transaction is rolled back: nothing was written
  for (const char* sql : {"DELETE FROM embedding WHERE xxh64_hash NOT IN (SELECT xxh64_hash FROM file)",
                          "DELETE FROM detection WHERE xxh64_hash NOT IN (SELECT xxh64_hash FROM file)"})
    if (auto s = tx->Exec(sql); !s) return Unexpected(s.error());
  if (auto s = tx->Commit(); !s) return Unexpected(s.error());
  return u;
}

Result<ResumeSet> Store::Done() {
  auto rows = impl_->db->Query("SELECT xxh64_hash FROM file");
  if (!rows) return Unexpected(rows.error());
  ScopeExit closeRows([&] { rows->Close(); });
  ResumeSet done;
  while (rows->Next()) {
    std::string hash;
    if (auto s = rows->Scan(hash); !s) return Unexpected(s.error());
    done.insert(std::move(hash));
  }
  if (auto e = rows->Err(); !e) return Unexpected(e.error());
  return done;
}

Result<CatalogueMap> Store::TolmarIDs(const std::string& path) {
  db::DB& d = *impl_->db;
  // TYPE duckdb fixes the file's kind: DuckDB would otherwise read another kind of file (SQLite)
  // through an extension that it downloads and loads by itself.
  if (auto s = d.Exec(fmt::format("ATTACH {} AS tolmar (TYPE duckdb, READ_ONLY)", db::SQLString(path))); !s)
    return Unexpected(s.error());
  ScopeExit detach([&] { (void)d.Exec("DETACH tolmar"); });

  auto rows = d.Query("SELECT xxh64_hash, id FROM tolmar.file");
  if (!rows) return Unexpected(rows.error());
  ScopeExit closeRows([&] { rows->Close(); });  // before the detach
  CatalogueMap ids;
  while (rows->Next()) {
    std::string hash, id;
    if (auto s = rows->Scan(hash, id); !s) return Unexpected(s.error());
    ids.insert_or_assign(std::move(hash), std::move(id));
  }
  if (auto e = rows->Err(); !e) return Unexpected(e.error());
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Writer.

namespace {

// Rows per data chunk handed to an appender: DuckDB's vector size.
constexpr idx_t kChunkRows = 2048;

std::string typeList(const std::vector<db::LogicalType>& types) {
  std::string s = "(";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) s += ", ";
    s += types[i].ToString();
  }
  return s + ")";
}

// Rows waiting in one data chunk until it is full or flushed, then handed to the appender whole.
// Thread-safety: one task at a time.
class Buffer {
 public:
  explicit Buffer(std::vector<db::LogicalType> types) : types_(std::move(types)), chunk_(types_) {}

  const std::vector<db::LogicalType>& Types() const { return types_; }
  bool Full() const { return rows_ == kChunkRows; }
  idx_t Rows() const { return rows_; }
  duckdb_vector Column(idx_t i) const { return chunk_.Column(i); }
  void Added() { ++rows_; }

  // Hands the buffered rows to the appender. Its types equal ours, so DuckDB has taken the rows
  // into its own buffer before anything can fail: an error comes from a flush that DuckDB ran
  // on its own, and the rows stay in DuckDB's buffer for the next flush. Either way they are no
  // longer ours.
  Status HandOff(db::Appender& app) {
    if (rows_ == 0) return Ok();
    chunk_.SetSize(rows_);
    auto st = app.AppendChunk(chunk_);
    Drop();
    return st;
  }
  void Drop() {
    chunk_.Reset();
    rows_ = 0;
  }

 private:
  std::vector<db::LogicalType> types_;
  db::DataChunk chunk_;
  idx_t rows_ = 0;
};

std::vector<db::LogicalType> embeddingTypes() {
  std::vector<db::LogicalType> t;
  t.emplace_back(DUCKDB_TYPE_VARCHAR);
  t.emplace_back(DUCKDB_TYPE_DOUBLE);
  t.push_back(db::LogicalType::Array(db::LogicalType(DUCKDB_TYPE_FLOAT), EmbeddingDim));
  return t;
}

std::vector<db::LogicalType> detectionTypes() {
  std::vector<db::LogicalType> t;
  t.emplace_back(DUCKDB_TYPE_VARCHAR);
  t.emplace_back(DUCKDB_TYPE_DOUBLE);
  t.emplace_back(DUCKDB_TYPE_VARCHAR);
  t.emplace_back(DUCKDB_TYPE_FLOAT);
  return t;
}

// An error for rows of these types when the table has other column types, else none.
std::optional<Error> typeMismatch(const char* table, const db::Appender& app, const Buffer& buf) {
  const auto& have = app.Types();
  const auto& want = buf.Types();
  bool same = have.size() == want.size();
  for (size_t i = 0; same && i < have.size(); ++i) same = have[i] == want[i];
  if (same) return std::nullopt;
  return Errorf("table {} has the columns {}, not {}", table, typeList(have), typeList(want));
}

Status checkText(std::string_view what, std::string_view s) {
  // DuckDB takes VARCHAR data in chunks without checking it; bad bytes would break it later.
  if (!ValidUTF8(s)) return Unexpected("{} is not valid UTF-8: {}", what, Quote(s));
  return Ok();
}

void putText(duckdb_vector v, idx_t row, std::string_view s) {
  duckdb_vector_assign_string_element_len(v, row, s.data(), s.size());
}

template <typename T>
void put(duckdb_vector v, idx_t row, T value) {
  static_cast<T*>(duckdb_vector_get_data(v))[row] = value;
}

}  // namespace

Status CheckLabel(std::string_view label) { return checkText("label", label); }

struct Writer::Impl {
  db::Conn conn;  // declared first: the appenders go before their connection
  std::optional<db::Appender> emb;
  std::optional<db::Appender> det;
  Buffer embRows{embeddingTypes()};
  Buffer detRows{detectionTypes()};
  std::optional<Error> embMismatch;
  std::optional<Error> detMismatch;
  std::optional<Error> injected;  // tests: the next hand-over fails with this
  // The error of a failed hand-over. Whether DuckDB kept the chunk's rows is unknown, so nothing
  // appended since the last successful flush can be vouched for: every later flush and close
  // fails with it, and no file row of the group is committed.
  std::optional<Error> broken;
  bool closed = false;

  Status usable() const {
    if (closed) return Unexpected("writer is closed");
    if (broken) return Unexpected(*broken);
    return Ok();
  }

  Status handOff(Buffer& b, db::Appender& app) {
    Status st;
    if (injected) {
      b.Drop();
      st = Unexpected(*std::exchange(injected, std::nullopt));
    } else {
      st = b.HandOff(app);
    }
    if (!st) broken = st.error();
    return st;
  }
};

void StoreAccess::FailNextHandOff(Writer& w, Error err) { w.impl_->injected = std::move(err); }

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> Store::NewWriter(const Context::Ptr& ctx) {
  auto impl = std::make_unique<Writer::Impl>();
  auto conn = impl_->db->Take(ctx);
  if (!conn) return Unexpected(conn.error());
  impl->conn = std::move(*conn);

  auto* driver = dynamic_cast<db::DriverConn*>(&impl->conn.Raw());
  if (!driver) return Unexpected("unexpected driver connection {}", TypeName(impl->conn.Raw()));

  if (db::DataChunk::Capacity() < kChunkRows)
    return Unexpected("DuckDB data chunks hold {} rows, fewer than {}", db::DataChunk::Capacity(), kChunkRows);
  auto emb = db::Appender::Create(*driver, "embedding");
  if (!emb) return Unexpected(emb.error());
  impl->emb = std::move(*emb);
  auto det = db::Appender::Create(*driver, "detection");
  if (!det) return Unexpected(det.error());
  impl->det = std::move(*det);
  impl->embMismatch = typeMismatch("embedding", *impl->emb, impl->embRows);
  impl->detMismatch = typeMismatch("detection", *impl->det, impl->detRows);
  return std::unique_ptr<Writer>(new Writer(std::move(impl)));
}

Status Writer::AppendEmbedding(std::string_view hash, double start, std::span<const float> vec) {
  Impl& w = *impl_;
  if (auto s = w.usable(); !s) return s;
  if (w.embMismatch) return Unexpected(*w.embMismatch);
  if (vec.size() != static_cast<size_t>(EmbeddingDim))
    return Unexpected("embedding has {} values, want {}", vec.size(), EmbeddingDim);
  if (auto s = checkText("hash", hash); !s) return s;
  // A full chunk goes to DuckDB before the row is added, so that an error means this row is not
  // appended.
  if (w.embRows.Full())
    if (auto s = w.handOff(w.embRows, *w.emb); !s) return s;

  Buffer& b = w.embRows;
  idx_t row = b.Rows();
  putText(b.Column(0), row, hash);
  put<double>(b.Column(1), row, start);
  auto* values = static_cast<float*>(duckdb_vector_get_data(duckdb_array_vector_get_child(b.Column(2))));
  std::memcpy(values + row * EmbeddingDim, vec.data(), vec.size_bytes());
  b.Added();
  return Ok();
}

Status Writer::AppendDetection(std::string_view hash, double start, std::string_view label, float conf) {
  Impl& w = *impl_;
  if (auto s = w.usable(); !s) return s;
  if (w.detMismatch) return Unexpected(*w.detMismatch);
  if (auto s = checkText("hash", hash); !s) return s;
  if (auto s = CheckLabel(label); !s) return s;
  if (w.detRows.Full())
    if (auto s = w.handOff(w.detRows, *w.det); !s) return s;

  Buffer& b = w.detRows;
  idx_t row = b.Rows();
  putText(b.Column(0), row, hash);
  put<double>(b.Column(1), row, start);
  putText(b.Column(2), row, label);
  put<float>(b.Column(3), row, conf);
  b.Added();
  return Ok();
}

Status Writer::Flush() {
  Impl& w = *impl_;
  if (auto s = w.usable(); !s) return s;
  if (auto s = w.handOff(w.embRows, *w.emb); !s) return s;
  if (auto s = w.emb->Flush(); !s) return s;
  if (auto s = w.handOff(w.detRows, *w.det); !s) return s;
  return w.det->Flush();
}

Status Writer::Close() {
  Impl& w = *impl_;
  Status usable = w.usable();
  w.closed = true;
  if (!usable) return usable;
  // The first failure ends Close: what comes after it stays as it is.
  if (auto s = w.handOff(w.embRows, *w.emb); !s) return s;
  if (auto s = w.emb->Close(); !s) return s;
  if (auto s = w.handOff(w.detRows, *w.det); !s) return s;
  if (auto s = w.det->Close(); !s) return s;
  w.emb.reset();
  w.det.reset();
  w.conn.Release();
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Ledger.

Ledger::Ledger(Store& st, Writer& w) : st_(&st), w_(&w) {}

void Ledger::Add(const FileRow& row) { pending_.push_back(row); }

Status Ledger::Commit() {
  if (pending_.empty()) return Ok();
  if (auto s = w_->Flush(); !s) return s;
  if (auto s = mark(); !s) return s;
  pending_.clear();
  return Ok();
}

Status Ledger::mark() {
  auto tx = StoreAccess::DB(*st_).Begin(Context::Background());
  if (!tx) return Unexpected(tx.error());
  std::optional<Error> failed;
  {
    // Prepared once per commit and executed once per row; gone before the transaction ends.
    auto insert = tx->Prepare("INSERT INTO file VALUES (?,?,?,?,?,?,?)");
    if (!insert) failed = insert.error();
    for (size_t i = 0; !failed && i < pending_.size(); ++i) {
      const FileRow& r = pending_[i];
      std::string name = path::Base(r.Path);
      db::Param id = r.ID.empty() ? db::Param(db::Null{}) : db::Param(std::string_view(r.ID));
      if (auto st = insert->Exec({r.Hash, id, name, r.Path, r.Duration, r.Segments, db::Timestamp::Now()}); !st)
        failed = st.error();
    }
  }
  if (failed) {
    auto rb = tx->Rollback();
    return Unexpected(*Join({failed, ErrorOf(rb)}));
  }
  return tx->Commit();
}

}  // namespace ruva::store
