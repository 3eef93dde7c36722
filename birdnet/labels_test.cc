/*
 * Checks ReadLabels through real files: each text goes into a labels file in a temporary
 * directory, is read back and compared with the expected list. The cases pin the order of the two
 * steps, trimming the text as a whole and only then splitting it, so blanks and carriage returns
 * between labels survive. The error test covers a failure to open and a failure to read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "birdnet/birdnet.h"
#include "lib/testing/tempdir.h"

namespace ruva::birdnet {
namespace {

namespace fs = std::filesystem;

class Labels : public ::testing::Test {
 protected:
  // Binary mode keeps line ends and stray bytes as given. The stream is a temporary, so the file
  // is flushed and closed before the path is returned.
  std::string write(const std::string& text) {
    std::string p = (dir / "labels.txt").string();
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }
  ruva::testing::TempDir tmp;
  // Must stay below tmp: members are initialised in order of declaration.
  fs::path dir{tmp.path()};
};

TEST_F(Labels, TrimsTheWholeTextAndSplitsAtLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"single", {"single"}},
      {"\n\n\na\nb\n\n\n", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\n \nb", {"a", " ", "b"}},
      {"a\r\nb\r\nc\r\n", {"a\r", "b\r", "c"}},
      {"\r\n\r\na\r\n\r\nb\r\n", {"a\r", "\r", "b"}},
      {"  \tfirst one \n  inner  \n last\t \n", {"first one ", "  inner  ", " last"}},
      {"", {""}},
      {" \t\n\r\v\f \n", {""}},
      // Unicode white space at the ends goes, inside it stays.
      {"\u0085\u00A0a\u00A0\nb\u0085\u2028\u3000", {"a\u00A0", "b"}},
      {"\u2000\u200A\u202F\u205F\u1680\u2029x", {"x"}},
      {"\u00A0\u0085", {""}},
      // Not white space: a byte-order mark, a zero-width space, U+180E, stray or cut UTF-8 bytes.
      {"\uFEFFa\nb\n", {"\uFEFFa", "b"}},
      {"\u200Bz\u200B", {"\u200Bz\u200B"}},
      {"\u180Ez", {"\u180Ez"}},
      {"\xA0x\x85", {"\xA0x\x85"}},
      {"x\xC2", {"x\xC2"}},
      {" \xE2\x80 ", {"\xE2\x80"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.text));
    auto got = ReadLabels(write(tc.text));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST_F(Labels, ReadErrorsNameThePath) {
  const std::string missing = (dir / "missing.txt").string();
  auto got = ReadLabels(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + missing + ": No such file or directory");

  // A directory opens read-only without error and fails at the first read, which reaches the
  // second message.
  got = ReadLabels(dir.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + dir.string() + ": Is a directory");
}

}  // namespace
}  // namespace ruva::birdnet
