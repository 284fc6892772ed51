/*
 * Pins JaroWinkler to known similarities, within 0.001 for fractions and exactly at the ends: 0
 * for nothing in common, 1 for equal words.
 */
#include "cli/suggest.hpp"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(JaroWinkler, KnownValues) {
  EXPECT_NEAR(JaroWinkler("MARTHA", "MARHTA"), 0.961, 0.001);
  EXPECT_NEAR(JaroWinkler("DWAYNE", "DUANE"), 0.840, 0.001);
  EXPECT_NEAR(JaroWinkler("DIXON", "DICKSONX"), 0.813, 0.001);
  EXPECT_EQ(JaroWinkler("abc", "xyz"), 0.0);
  EXPECT_EQ(JaroWinkler("", "a"), 0.0);
  EXPECT_EQ(JaroWinkler("same", "same"), 1.0);
}

}  // namespace
}  // namespace cli
