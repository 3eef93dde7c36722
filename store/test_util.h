// Helpers for the store's tests: a temporary directory per test and one-line queries.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/duck.h"

namespace ruva::store::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = std::filesystem::temp_directory_path() / ("ruva-store-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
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
