// ruva_db_summary DB: prints what a ruva database holds: its model record, its file rows and the
// numbers of embedding and detection rows. Opens the database read-only.
#include <duckdb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace {

// duckdb_close wants the address of the handle, and the by-value parameter supplies one.
struct DbClose {
  void operator()(duckdb_database d) const { duckdb_close(&d); }
};
struct ConnClose {
  void operator()(duckdb_connection c) const { duckdb_disconnect(&c); }
};
using Db = std::unique_ptr<std::remove_pointer_t<duckdb_database>, DbClose>;
using Conn = std::unique_ptr<std::remove_pointer_t<duckdb_connection>, ConnClose>;

// One result, owned. Thread-safety: used by one thread.
class Rows {
 public:
  // The query runs in the constructor. On failure res_ holds the message that error() reads, so
  // the destructor destroys the result in either case.
  Rows(duckdb_connection c, const char* sql) { ok_ = duckdb_query(c, sql, &res_) == DuckDBSuccess; }
  ~Rows() { duckdb_destroy_result(&res_); }
  // A copy would share res_ and destroy it twice.
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  bool ok() const { return ok_; }
  std::string error() { return duckdb_result_error(&res_); }
  idx_t size() { return duckdb_row_count(&res_); }
  std::string text(idx_t col, idx_t row) {
    // NULL prints as "-", which keeps it apart from an empty string.
    if (duckdb_value_is_null(&res_, col, row)) return "-";
    // DuckDB allocates the text, so duckdb_free must release it; the returned string is built
    // before that happens.
    std::unique_ptr<char, decltype(&duckdb_free)> v(duckdb_value_varchar(&res_, col, row), &duckdb_free);
    return v ? v.get() : "";
  }

 private:
  duckdb_result res_{};
  bool ok_ = false;
};

}  // namespace

// Exit status 2 means wrong usage, 1 a database or query failure.
int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: ruva_db_summary DB\n");
    return 2;
  }
  duckdb_config cfg;
  duckdb_create_config(&cfg);
  // In this mode DuckDB does not create a missing file, so a mistyped path ends in the error
  // below.
  duckdb_set_config(cfg, "access_mode", "READ_ONLY");
  duckdb_database raw = nullptr;
  char* err = nullptr;
  duckdb_state st = duckdb_open_ext(argv[1], &raw, cfg, &err);
  // Destroyed before the state is tested, so both paths free it.
  duckdb_destroy_config(&cfg);
  if (st != DuckDBSuccess) {
    fmt::print(stderr, "ruva_db_summary: {}\n", err ? err : "cannot open the database");
    duckdb_free(err);
    return 1;
  }
  Db db(raw);
  duckdb_connection rc = nullptr;
  if (duckdb_connect(db.get(), &rc) != DuckDBSuccess) {
    fmt::print(stderr, "ruva_db_summary: cannot connect\n");
    return 1;
  }
  // Declared after db, and so disconnected before the database closes.
  Conn con(rc);

  // A failed query ends the process here, so callers use the result unchecked. Rows can be neither
  // copied nor moved, hence the pointer.
  auto query = [&](const char* sql) {
    auto r = std::make_unique<Rows>(con.get(), sql);
    if (!r->ok()) {
      fmt::print(stderr, "ruva_db_summary: {}\n", r->error());
      std::exit(1);
    }
    return r;
  };

  auto model = query("SELECT model, embedding_dim, window_s, hop_s, sample_rate FROM embedding_model");
  for (idx_t i = 0; i < model->size(); ++i)
    fmt::print("model: {} ({} values an embedding; {} s windows every {} s at {} Hz)\n", model->text(0, i),
               model->text(1, i), model->text(2, i), model->text(3, i), model->text(4, i));
  auto files = query("SELECT path, duration_s, segments, tolmar_id, xxh64_hash FROM file ORDER BY path");
  fmt::print("files: {}\n", files->size());
  // The column numbers follow the SELECT: the hash is column 4 and is printed before the tolmar
  // id, column 3.
  for (idx_t i = 0; i < files->size(); ++i)
    fmt::print("  {}  {} s  {} windows  hash {}  tolmar id {}\n", files->text(0, i), files->text(1, i),
               files->text(2, i), files->text(4, i), files->text(3, i));
  // A count without GROUP BY yields one row even for an empty table, so row 0 exists.
  fmt::print("embeddings: {}\n", query("SELECT count(*) FROM embedding")->text(0, 0));
  fmt::print("detections: {}\n", query("SELECT count(*) FROM detection")->text(0, 0));
  // Sorted by the count, then by label: of two labels with 4 detections each, the alphabetically
  // first leads. A highest confidence of 0.62246 shows as 0.622.
  auto top = query(
      "SELECT label, count(*), round(max(confidence), 3) FROM detection GROUP BY label ORDER BY 2 DESC, 1 LIMIT 5");
  for (idx_t i = 0; i < top->size(); ++i)
    fmt::print("  {}: {} detections, highest confidence {}\n", top->text(0, i), top->text(1, i), top->text(2, i));
  return 0;
}
