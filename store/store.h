// The output database: opening, the model record, the resume set, the catalogue map, the row
// writer and the file ledger.
//
// Thread-safety: a Store may be used from several tasks at once (its pool hands each its own
// connection). A Writer and a Ledger are used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"

namespace ruva::store {

inline constexpr int64_t EmbeddingDim = 1280;

using ResumeSet = std::unordered_set<std::string>;                     // content hashes in `file`
using CatalogueMap = std::unordered_map<std::string, std::string>;     // content hash -> tolmar id

struct FileRow {
  std::string Hash;
  std::string ID;  // empty: tolmar_id NULL
  std::string Path;
  double Duration = 0;
  int64_t Segments = 0;
};

// What RemoveUnfinished took out: the recordings and their rows.
struct Unfinished {
  int64_t recordings = 0;
  int64_t embeddings = 0;
  int64_t detections = 0;
};

class Writer;

// The error AppendDetection gives for a label it cannot store (not valid UTF-8), or none; the
// command checks its labels with it before the run starts.
Status CheckLabel(std::string_view label);

class Store {
 public:
  // Opens (creating when missing) the database at path, applies the memory limit and the
  // compression choice and makes sure the four tables exist. DuckDB extensions are neither
  // installed nor loaded by themselves unless the connection string turns that on.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const std::string& limit,
                                             const std::string& compression);
  ~Store();

  Status Close();
  Status RecordModel(const std::string& model, int64_t dim, double window, double hop, int64_t rate);
  // Deletes, in one transaction, the embedding and detection rows of every hash without a file
  // row: what a run that ended between a flush and its file rows left behind.
  Result<Unfinished> RemoveUnfinished();
  Result<ResumeSet> Done();
  Result<CatalogueMap> TolmarIDs(const std::string& path);
  Result<std::unique_ptr<Writer>> NewWriter(const Context::Ptr& ctx);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  friend struct StoreAccess;  // tests and the ledger reach the database handle through it
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Writer {
 public:
  ~Writer();
  Status AppendEmbedding(std::string_view hash, double start, std::span<const float> vec);
  Status AppendDetection(std::string_view hash, double start, std::string_view label, float conf);
  Status Flush();
  Status Close();

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

 private:
  friend class Store;
  friend struct StoreAccess;
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Ledger {
 public:
  Ledger(Store& st, Writer& w);
  void Add(const FileRow& row);
  Status Commit();
  size_t Pending() const { return pending_.size(); }

 private:
  Status mark();

  Store* st_;  // not owned
  Writer* w_;  // not owned
  std::vector<FileRow> pending_;
};

// NewLedger as a free function, for callers that prefer the constructor's other name.
inline Ledger NewLedger(Store& st, Writer& w) { return Ledger(st, w); }

}  // namespace ruva::store
