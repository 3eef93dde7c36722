// Internals of the store shared with its tests: the database handle behind a Store, the schema
// text and the memory-limit pattern.
#pragma once

#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "store/duck.h"
#include "store/store.h"

namespace ruva::store {

// The text of store/schema.sql, embedded at build time.
extern const std::string_view schemaSQL;

// Accepts memory limits such as "4GB", "1.5GiB" or "512 mb"; compiled once at program start.
extern const re2::RE2 memoryLimitPattern;

// The probe of Open: how many tables carry one of the four names, in any database or schema.
inline constexpr std::string_view probeSQL =
    "SELECT count(*) FROM duckdb_tables() WHERE table_name IN\n"
    "\t\t('embedding_model', 'file', 'embedding', 'detection')";

struct StoreAccess {
  static db::DB& DB(Store& st);
  // A Store over a database handle made elsewhere, as Open would return it.
  static std::unique_ptr<Store> Make(std::unique_ptr<db::DB> handle);
  // The next hand-over of a chunk to DuckDB fails with err before DuckDB sees the chunk.
  static void FailNextHandOff(Writer& w, Error err);
};

}  // namespace ruva::store
