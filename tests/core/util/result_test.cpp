/*
 * Checks how a Result carries a value or an error, and how an error gathers context on its way up.
 * Each context() call puts a new message on the outside and moves the former one to the front of
 * the causes, which the report then prints from the outermost in. Success passes through context()
 * unchanged, and Results with an error type of their own must work with move-only values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/util/result.h"

namespace {

// Builds an error wrapped depth times: depth 3 gives the message "level 3" with causes "level 2",
// "level 1", "bottom". Depth 0 returns "bottom" with no causes.
util::Result<int> fails_with_causes(size_t depth) {
  util::Result<int> r = util::Error("bottom");
  for (size_t i = 1; i < depth + 1; ++i) r = util::context(std::move(r), "level {}", i);
  return r;
}

TEST(ErrorReport, LayoutForZeroOneAndThreeCauses) {
  EXPECT_EQ(util::format_error_report(util::Error("至少需要启用 HTTP 或 HTTPS 协议")),
            "Error: 至少需要启用 HTTP 或 HTTPS 协议\n");

  auto one = fails_with_causes(1);
  ASSERT_FALSE(one);
  // A single cause is printed without a number; the three below are numbered from 0.
  EXPECT_EQ(util::format_error_report(one.error()),
            "Error: level 1\n\nCaused by:\n    bottom\n");

  auto three = fails_with_causes(3);
  ASSERT_FALSE(three);
  EXPECT_EQ(util::format_error_report(three.error()),
            "Error: level 3\n\nCaused by:\n    0: level 2\n    1: level 1\n    2: bottom\n");
  EXPECT_EQ(three.error().full_text(), "level 3: level 2: level 1: bottom");
}

TEST(Result, ContextLeavesSuccessAlone) {
  util::Result<std::string> r = std::string("v");
  auto wrapped = util::context(std::move(r), "读取配置失败: {}", "/tmp/x");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, "v");

  util::Result<void> failed = util::Error("io");
  auto ctx = util::context(std::move(failed), "读取配置失败: {}", "/tmp/x");
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().message, "读取配置失败: /tmp/x");
  EXPECT_EQ(ctx.error().causes, std::vector<std::string>{"io"});
}

// A refusal that carries more than a message, as the admin changes and key checks use.
struct Refusal {
  int status = 0;
  std::string message;
};

// Both returns convert implicitly, so the error type must stay distinct from the value type.
util::Result<std::unique_ptr<int>, Refusal> take(bool give) {
  if (!give) return Refusal{409, "taken"};
  return std::make_unique<int>(7);
}

TEST(Result, OwnErrorTypeKeepsEitherSideThroughMoves) {
  auto given = take(true);
  ASSERT_TRUE(given);
  // A unique_ptr cannot be copied, so value() has to be called on an rvalue to hand over
  // ownership.
  std::unique_ptr<int> owned = std::move(given).value();
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, 7);

  auto refused = take(false);
  ASSERT_FALSE(refused);
  Refusal moved = std::move(refused).error();
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(moved.message, "taken");

  // With no value to hold, a default-constructed Result<void, E> is a success.
  util::Result<void, std::string> done;
  EXPECT_TRUE(done);
  util::Result<void, std::string> failed = std::string("no");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
