/*
 * Checks errors on two sides: the text that message() gives and the structure that cause(),
 * members() and Contains() expose. Errors are built through Errorf, Unexpected and Join, then
 * taken apart again. A text that looks right is not enough, since callers also search the chain
 * behind it.
 */
#include "lib/error.h"

#include <gtest/gtest.h>

namespace ruva {
namespace {

TEST(Error, WrapKeepsCauseAndEmbedsItsMessage) {
  Error inner("Platform-specific initialization failed: boom");
  // Only inner is an Error among the arguments, so find_cause picks it and passes over the string.
  Error outer = Errorf("onnxruntime ({}): {}", "", inner);
  EXPECT_EQ(outer.message(), "onnxruntime (): Platform-specific initialization failed: boom");
  ASSERT_TRUE(outer.cause().has_value());
  EXPECT_EQ(outer.cause()->message(), inner.message());
  EXPECT_TRUE(outer.Contains("Platform-specific initialization failed: boom"));
  // Contains matches whole messages, so this tail of the inner message must not be found.
  EXPECT_FALSE(outer.Contains("boom"));
}

TEST(Error, PlainFormattingHasNoCause) {
  Error e = Errorf("invalid --compression {}, want uncompressed or auto", "\"x\"");
  EXPECT_EQ(e.message(), "invalid --compression \"x\", want uncompressed or auto");
  EXPECT_FALSE(e.cause().has_value());
}

TEST(Error, Join) {
  Error a("pump failed"), b("commit failed"), c("close failed");
  struct Case {
    std::vector<std::optional<Error>> in;
    std::optional<std::string> want;
    size_t members;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, 0},
      {{std::nullopt, std::nullopt}, std::nullopt, 0},
      {{std::nullopt, b}, "commit failed", 0},  // a single member reads as itself
      {{a, std::nullopt, c}, "pump failed\nclose failed", 2},
      {{a, b, c}, "pump failed\ncommit failed\nclose failed", 3},
  };
  for (const auto& tc : cases) {
    auto got = Join(tc.in);
    ASSERT_EQ(got.has_value(), tc.want.has_value());
    // Without an error there is no message or member list to compare.
    if (!got) continue;
    EXPECT_EQ(got->message(), *tc.want);
    EXPECT_EQ(got->members().size(), tc.members);
  }
  auto joined = Join({a, b});
  ASSERT_TRUE(joined);
  // The joined message holds both lines, so this match can only come from member b.
  EXPECT_TRUE(joined->Contains("commit failed"));
}

TEST(Error, ResultsAndStatuses) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Unexpected("read {}: {}", "x", Error("eof"));
    return 7;
  };
  EXPECT_EQ(*f(false), 7);
  auto r = f(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read x: eof");
  // ErrorOf copies the error out of r, and the copy shares the node, so the cause is still
  // reachable.
  EXPECT_EQ(ErrorOf(r)->cause()->message(), "eof");
  Status ok = Ok();
  EXPECT_FALSE(ErrorOf(ok).has_value());
}

TEST(Error, Errno) { EXPECT_EQ(ErrnoError(ENOENT).message(), "No such file or directory"); }

}  // namespace
}  // namespace ruva
