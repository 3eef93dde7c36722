/*
 * Pins the results of Clean, Join, Base and Dir with literal paths, which need not exist because
 * the helpers work on text alone.
 */
#include "lib/path.h"

#include <gtest/gtest.h>

namespace ruva::path {
namespace {

TEST(Path, Clean) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},          {".", "."},           {"/", "/"},           {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},   {"a/b/..", "a"},      {"a/../..", ".."},    {"../../a", "../../a"},
      {"/../a", "/a"},    {"/a/../../b", "/b"}, {"./d", "d"},         {"d/", "d"},
      {"a/b/../../..", ".."}, {"../a/../b", "../b"}, {"a//./../b/.", "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Path, JoinLeavesOutEmptyParts) {
  EXPECT_EQ(Join({"/home/u", ".local/share/pelio/models"}), "/home/u/.local/share/pelio/models");
  // An empty first part must not leave a leading slash, which would turn the relative path into an
  // absolute one.
  EXPECT_EQ(Join({"", ".local/share/pelio/models"}), ".local/share/pelio/models");
  EXPECT_EQ(Join({"", "x.onnx"}), "x.onnx");
  EXPECT_EQ(Join({"", ""}), "");
  // The parts first become "a///b/../c"; cleaning then collapses the slashes and lets ".." remove
  // b.
  EXPECT_EQ(Join({"a/", "/b", "../c"}), "a/c");
  EXPECT_EQ(Join({"./d", "sub", "a.wav"}), "d/sub/a.wav");
}

TEST(Path, BaseAndDir) {
  // Base ignores a trailing slash but Dir cuts right after it, so for "models/m.onnx/" both
  // results contain m.onnx.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // path, base, dir
      {"/data/site 1/rec.WAV", "rec.WAV", "/data/site 1"},
      {"models/m.onnx/", "m.onnx", "models/m.onnx"},
      {"m.onnx", "m.onnx", "."},
      {"/", "/", "/"},
      {"", ".", "."},
      {"/a", "a", "/"},
  };
  for (const auto& [p, base, dir] : cases) {
    EXPECT_EQ(Base(p), base) << p;
    EXPECT_EQ(Dir(p), dir) << p;
  }
}

}  // namespace
}  // namespace ruva::path
