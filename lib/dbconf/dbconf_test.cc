/*
 * Checks that MemoryLimit follows the environment variable's current value and falls back to 4GB
 * when it is unset or empty.
 */
#include "lib/dbconf/dbconf.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ruva::dbconf {
namespace {

TEST(MemoryLimit, FromEnvironment) {
  ::unsetenv("TOLMAR_MEMORY_LIMIT");
  EXPECT_EQ(MemoryLimit(), "4GB");
  // Anything non-empty must come back unchanged, including blanks, newlines and non-sizes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "4GB"}, {"8GB", "8GB"}, {" 2GB", " 2GB"}, {"banana", "banana"}, {"1gib\n", "1gib\n"}};
  for (const auto& [set, want] : cases) {
    ::setenv("TOLMAR_MEMORY_LIMIT", set.c_str(), 1);
    EXPECT_EQ(MemoryLimit(), want) << set;
  }
  ::unsetenv("TOLMAR_MEMORY_LIMIT");
}

}  // namespace
}  // namespace ruva::dbconf
