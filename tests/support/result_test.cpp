/*
 * Checks Result through both outcomes, value and error, and the way Wrap builds up an Error.
 */
#include "support/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvane {
namespace {

Result<int> half(int n) {
  // Both returns convert implicitly: half(3) gives the error "odd", half(4) the value 2.
  if (n % 2 != 0) return MakeError("odd", ErrorKind::kInvalid);
  return n / 2;
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);

  Result<int> bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message, "odd");
  EXPECT_EQ(bad.error().Kind, ErrorKind::kInvalid);
}

TEST(ResultTest, MovesOutMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  // The rvalue dereference lets the unique_ptr be moved out; it cannot be copied.
  std::unique_ptr<int> p = *std::move(r);
  EXPECT_EQ(*p, 7);
}

TEST(ResultTest, WrapChainsMessagesAndKeepsKind) {
  Error cause = MakeError("no such file", ErrorKind::kNotFound);
  // The inner Wrap runs first, so the outermost context ends up at the front.
  Error wrapped = Wrap("load master boss", Wrap("parse AGENT.md", cause));
  EXPECT_EQ(wrapped.Message, "load master boss: parse AGENT.md: no such file");
  EXPECT_EQ(wrapped.Kind, ErrorKind::kNotFound);
}

TEST(ResultTest, VoidResult) {
  Result<void> ok = Ok();
  EXPECT_TRUE(ok);
  Result<void> bad = MakeError("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message, "boom");
}

}  // namespace
}  // namespace corvane
