#include "lib/text.h"

#include <gtest/gtest.h>

#include <map>

namespace ruva {
namespace {

TEST(Quote, GoQuoteForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"4GB", R"("4GB")"},
      {"4GB ", R"("4GB ")"},
      {"4GB\n", R"("4GB\n")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},   // printable rune kept as it is
      {"\xff" "a\xc3", R"("\xffa\xc3")"},   // invalid bytes one by one
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},           // a C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},       // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a tag character (format, not printable)
      {"\xf0\x9f\x90\xa6", "\"\xf0\x9f\x90\xa6\""},  // bird emoji is printable
      {"\xef\xbb\xbfx", R"("\ufeffx")"},   // byte-order mark
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(ValidUTF8, Table) {
  const std::map<std::string, bool> cases = {
      {"", true},          {"plain/ascii.wav", true}, {"caf\xc3\xa9.wav", true},
      {"caf\xe9.wav", false}, {"\xc0\xaf", false},    {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xf0\x9f\x90\xa6", true}, {"\xe2\x82", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ValidUTF8(in), want) << Quote(in);
}

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

TEST(EqualFoldASCII, Table) {
  EXPECT_TRUE(EqualFoldASCII(".WAV", ".wav"));
  EXPECT_TRUE(EqualFoldASCII("Checkpoint_Threshold", "checkpoint_threshold"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII(".wa", ".wav"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));            // not letters: '[' + 32 is '{'
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
}

TEST(TypeName, NamesDynamicType) {
  Derived d;
  const Base& b = d;
  EXPECT_EQ(TypeName(b), "ruva::(anonymous namespace)::Derived");
  EXPECT_EQ(TypeName(42), "int");
}

}  // namespace
}  // namespace ruva
