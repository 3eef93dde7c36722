// Helpers for the store's tests: a temporary directory per test and one-line queries.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/testing/tempdir.h"
#include "store/duck.h"

namespace ruva::store::testing {

class TempDirTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_ / name; }

  ruva::testing::TempDir tmp_;
};

// The single integer of a query, failing the test on an error.
inline int64_t Int(db::DB& d, std::string_view sql, db::Params args = {}) {
  auto v = d.QueryInt64(sql, args);
  EXPECT_TRUE(v) << sql << ": " << v.error().message();
  return v ? *v : -1;
}

// The single text of a query, or "<error: ...>".
inline std::string Text(db::DB& d, std::string_view sql, db::Params args = {}) {
  auto rows = d.Query(sql, args);
  if (!rows) return "<error: " + rows.error().message() + ">";
  if (!rows->Next()) return "<no row>";
  std::string s;
  if (auto st = rows->Scan(s); !st) return "<error: " + st.error().message() + ">";
  return s;
}

inline void MustExec(db::DB& d, std::string_view sql, db::Params args = {}) {
  auto s = d.Exec(sql, args);
  ASSERT_TRUE(s) << sql << ": " << s.error().message();
}

}  // namespace ruva::store::testing
