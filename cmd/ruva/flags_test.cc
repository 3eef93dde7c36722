/*
 * Drives the option parser from outside: a FlagSet tied by Make to a Vars is given argument lists,
 * and the tests look both at the Outcome alternative that comes back (Parsed, Bad or Help) and at
 * the values written into the Vars. ParseInt and ParseFloat are also called directly; they return
 * an empty string on success and otherwise a reason, which reappears at the end of the FlagSet's
 * "invalid value" messages. Each command line gets a new Vars and FlagSet, so no value carries
 * over from one case to the next.
 */
#include "cmd/ruva/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ruva::flags {
namespace {

// The start values of s, i and f differ from the defaults registered in Make, so a definition that
// did not store its default would show up.
struct Vars {
  std::string s;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

// The set writes through pointers into v, so v must stay in place for as long as the set is used.
// Returning the set by value is fine because the pointers lead to the caller's object, not to a
// local.
FlagSet Make(Vars& v) {
  FlagSet fs("prog");
  fs.String("name", &v.s, "dflt", "a text");
  fs.Bool("on", &v.b, false, "a switch");
  fs.Int("count", &v.i, 7, "a number");
  fs.Float("ratio", &v.f, 0.5, "a fraction");
  return fs;
}

// Parse is not called here: defining an option is enough to store its default.
TEST(FlagSet, DefinitionsStoreDefaults) {
  Vars v;
  FlagSet fs = Make(v);
  EXPECT_EQ(v.s, "dflt");
  EXPECT_FALSE(v.b);
  EXPECT_EQ(v.i, 7);
  EXPECT_EQ(v.f, 0.5);
}

// Options end at the first argument that is not one. A lone "-" counts as a path and stays in
// rest, while the first "--" is dropped and a second one is kept. A separate value is taken
// whatever it looks like, even with a leading dash, and only the first "=" splits, so --name=a=b
// gives "a=b".
TEST(FlagSet, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-name", "x", "p"}, "x", {"p"}},
      {{"--name", "x", "p"}, "x", {"p"}},
      {{"-name=x", "p"}, "x", {"p"}},
      {{"--name=x", "p"}, "x", {"p"}},
      {{"--name=", "p"}, "", {"p"}},
      {{"--name=a=b"}, "a=b", {}},
      {{"--name", "-looks-like-an-option"}, "-looks-like-an-option", {}},
      {{"--name", "a", "--name", "b"}, "b", {}},  // the last value wins
      {{"p", "--name", "x"}, "dflt", {"p", "--name", "x"}},
      {{"-", "--name", "x"}, "dflt", {"-", "--name", "x"}},
      {{"--", "--name", "x"}, "dflt", {"--name", "x"}},
      {{"--name", "x", "--", "--"}, "x", {"--"}},
      {{}, "dflt", {}},
  };
  for (const auto& c : cases) {
    Vars v;
    FlagSet fs = Make(v);
    Outcome out = fs.Parse(c.args);
    // Fatal on purpose: std::get below would throw if another alternative were held.
    ASSERT_TRUE(std::holds_alternative<Parsed>(out)) << c.args.size();
    EXPECT_EQ(v.s, c.s);
    EXPECT_EQ(std::get<Parsed>(out).rest, c.rest);
  }
}

TEST(FlagSet, BooleansTakeValuesOnlyAfterEquals) {
  struct Case {
    std::vector<std::string> args;
    bool want;
    std::vector<std::string> rest;
  };
  // In {"-on", "false"} the switch becomes true and "false" is left as the first path, since a
  // boolean never takes the next argument.
  std::vector<Case> cases = {
      {{"--on"}, true, {}},
      {{"-on", "false"}, true, {"false"}},
      {{"--on", "--on=false"}, false, {}},
  };
  for (std::string t : {"1", "t", "T", "true", "TRUE", "True"}) cases.push_back({{"--on=" + t}, true, {}});
  for (std::string f : {"0", "f", "F", "false", "FALSE", "False"}) cases.push_back({{"--on=" + f}, false, {}});
  for (const auto& c : cases) {
    Vars v;
    v.b = !c.want;
    FlagSet fs = Make(v);
    Outcome out = fs.Parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Parsed>(out)) << c.args[0];
    EXPECT_EQ(v.b, c.want) << c.args[0];
    EXPECT_EQ(std::get<Parsed>(out).rest, c.rest) << c.args[0];
  }
}

// The prefix picks the base and the sign comes before it: "010" is octal 8, "-0b101" is -5. Both
// ends of the int64_t range must be reachable, including the minimum, whose magnitude has no
// positive counterpart.
TEST(ParseInt, BasesAndLimits) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const Case ok[] = {
      {"0", 0},       {"42", 42},     {"-42", -42},   {"+42", 42},    {"010", 8},
      {"-010", -8},   {"0x1F", 31},   {"0X1f", 31},   {"0o17", 15},   {"0O17", 15},
      {"0b101", 5},   {"-0b101", -5}, {"00", 0},      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : ok) {
    int64_t v = -1;
    EXPECT_EQ(ParseInt(c.in, &v), "") << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
  // "08" fails because a leading 0 means octal and 8 is no octal digit. Well-formed numbers that
  // do not fit get their own reason: 9223372036854775808 is one above the maximum.
  const std::pair<std::string, std::string> bad[] = {
      {"", "not an integer"},     {"-", "not an integer"},    {"08", "not an integer"},
      {"0x", "not an integer"},   {"0b2", "not an integer"},  {"1.5", "not an integer"},
      {" 1", "not an integer"},   {"1 ", "not an integer"},   {"1_000", "not an integer"},
      {"abc", "not an integer"},  {"--1", "not an integer"},
      {"9223372036854775808", "out of range"},
      {"-9223372036854775809", "out of range"},
      {"0x10000000000000000", "out of range"},
  };
  for (const auto& [in, why] : bad) {
    // The 123 must survive: a failed parse leaves the output untouched.
    int64_t v = 123;
    EXPECT_EQ(ParseInt(in, &v), why) << in;
    EXPECT_EQ(v, 123) << in;
  }
}

TEST(ParseFloat, Forms) {
  // Exact comparison works because the literal and the parsed text round to the same double;
  // "0x1p-2" is 1 times 2 to the power -2, or 0.25.
  const std::pair<std::string, double> ok[] = {
      {"0.02", 0.02}, {"1", 1}, {"-0.5", -0.5}, {"1e-3", 1e-3}, {".5", 0.5}, {"0x1p-2", 0.25}, {"+2", 2}};
  for (const auto& [in, want] : ok) {
    double v = -1;
    EXPECT_EQ(ParseFloat(in, &v), "") << in;
    EXPECT_EQ(v, want) << in;
  }
  for (std::string in : {"", " 1", "1 ", "abc", "1,5", "nan(1)", "0.5x"}) {
    double v = 7;
    EXPECT_EQ(ParseFloat(in, &v), "not a number") << in;
    EXPECT_EQ(v, 7);
  }
  // 1e999 is a well-formed number but lies beyond the largest double, about 1.8e308, so the reason
  // differs from that for bad syntax.
  double v = 0;
  EXPECT_EQ(ParseFloat("1e999", &v), "out of range");
}

// Unknown options are reported with the dashes as typed but without the value, so "-nope=3" yields
// "-nope"; syntax errors quote the whole argument. A value counts as missing only when nothing
// follows the option.
TEST(FlagSet, RejectsBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const Case cases[] = {
      {{"--nope"}, "unknown option: --nope"},
      {{"-nope=3"}, "unknown option: -nope"},
      {{"---name"}, "bad option syntax: ---name"},
      {{"-=x"}, "bad option syntax: -=x"},
      {{"--=x"}, "bad option syntax: --=x"},
      {{"--name"}, "option needs a value: --name"},
      {{"--count"}, "option needs a value: --count"},
      {{"--count", "ten"}, "invalid value \"ten\" for option --count: not an integer"},
      {{"--count=99999999999999999999"}, "invalid value \"99999999999999999999\" for option --count: out of range"},
      {{"--ratio=x"}, "invalid value \"x\" for option --ratio: not a number"},
      {{"--on=yes"},
       "invalid value \"yes\" for option --on: want 1, t, T, true, TRUE, True, 0, f, F, false, FALSE or False"},
      {{"--on="},
       "invalid value \"\" for option --on: want 1, t, T, true, TRUE, True, 0, f, F, false, FALSE or False"},
  };
  for (const auto& c : cases) {
    Vars v;
    FlagSet fs = Make(v);
    Outcome out = fs.Parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Bad>(out)) << c.args[0];
    EXPECT_EQ(std::get<Bad>(out).problem, c.problem);
  }
}

// Make defines neither h nor help, so the set recognises them by itself. Help also wins over a
// valid option before it and a path after it.
TEST(FlagSet, Help) {
  for (std::string a : {"-h", "--h", "-help", "--help", "-h=1"}) {
    Vars v;
    FlagSet fs = Make(v);
    EXPECT_TRUE(std::holds_alternative<Help>(fs.Parse(std::vector<std::string>{"--name", "x", a, "p"}))) << a;
  }
  // After the first path, -h is a path too.
  Vars v;
  FlagSet fs = Make(v);
  Outcome out = fs.Parse(std::vector<std::string>{"p", "-h"});
  ASSERT_TRUE(std::holds_alternative<Parsed>(out));
  EXPECT_EQ(std::get<Parsed>(out).rest, (std::vector<std::string>{"p", "-h"}));
}

// Make defines name first, yet count leads the listing: the order is by name, not by definition.
// Only the string default is quoted.
TEST(FlagSet, ListingIsSortedWithKindsHelpAndDefaults) {
  Vars v;
  FlagSet fs = Make(v);
  EXPECT_EQ(fs.Listing(),
            "Usage of prog:\n"
            "  --count int\n"
            "        a number (default 7)\n"
            "  --name string\n"
            "        a text (default \"dflt\")\n"
            "  --on[=bool]\n"
            "        a switch (default false)\n"
            "  --ratio float\n"
            "        a fraction (default 0.5)\n");
}

}  // namespace
}  // namespace ruva::flags
