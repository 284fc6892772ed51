/*
 * Pins down how errors carry text and identity: wrapping changes the text, while Is still finds
 * the sentinel underneath. An empty error means success, and Result builds on that by answering
 * error() with an empty one when it holds a value.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

constexpr Sentinel ErrTest{"test failure"};

TEST(Error, EmptyIsOk) {
  Error err;
  EXPECT_TRUE(err.IsOk());
  EXPECT_FALSE(err);
  EXPECT_EQ(err.Text(), "");
  EXPECT_FALSE(err.Is(ErrEof));
  // Wrapping success stays success, so a result can be wrapped without testing it first.
  EXPECT_TRUE(err.Wrap("discover").IsOk());
}

TEST(Error, SentinelIsRecognisedByIdentityThroughWrapping) {
  Error err = Error(ErrEof).Wrap("read").Wrap("discover");
  EXPECT_EQ(err.Text(), "discover: read: EOF");
  EXPECT_TRUE(err.Is(ErrEof));
  EXPECT_FALSE(err.Is(ErrTest));
  EXPECT_EQ(err.Unwrap().Text(), "read: EOF");
}

TEST(Error, SameTextIsNotSameIdentity) {
  Error made = Error::New("EOF");
  EXPECT_EQ(made.Text(), "EOF");
  EXPECT_FALSE(made.Is(ErrEof));
}

TEST(Error, FormatAndWrapAs) {
  Error cause = ErrTest;
  // Unlike Wrap, WrapAs takes the complete new text and puts no prefix before the old one.
  Error err = cause.WrapAs(fmt::format("rx error: {}", cause));
  EXPECT_EQ(err.Text(), "rx error: test failure");
  EXPECT_TRUE(err.Is(ErrTest));
  EXPECT_EQ(Error::Format("x={} y={}", 1, "two").Text(), "x=1 y=two");
  EXPECT_EQ(fmt::format("{}", err), "rx error: test failure");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().IsOk());

  Result<int> bad = ErrEof;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrEof));
}

}  // namespace
}  // namespace support
