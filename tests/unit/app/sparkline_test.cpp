/*
 * Checks the two steps of a sparkline: SparkLevels scales the last values that fit the width to
 * levels 0 to 7, and SparkText turns each level into a character.
 */
#include "app/watch/sparkline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace app::watch {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

TEST(SparkLevels, Scaling) {
  // The lowest value shown gets 0 and the highest 7: in -20, -10, -15 the last lies halfway, at
  // 3.5, and gets 4. Equal values, or a difference that overflows to infinity, give 3. With width
  // 2 the 100 is dropped before scaling, so 1 and 2 become 0 and 7.
  const struct {
    const char* what;
    std::deque<double> values;
    std::size_t width;
    std::vector<int> want;
  } rows[] = {
      {"empty", {}, 10, {}},
      {"one value", {5}, 10, {3}},
      {"constant series", {2, 2, 2}, 10, {3, 3, 3}},
      {"rising", {0, 1, 2, 3, 4, 5, 6, 7}, 10, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"negative range", {-20, -10, -15}, 10, {0, 7, 4}},
      {"across zero", {-1, 1}, 10, {0, 7}},
      {"NaN takes no part in the scale", {1, kNaN, 3}, 10, {0, kNoLevel, 7}},
      {"only NaN", {kNaN, kNaN}, 10, {kNoLevel, kNoLevel}},
      {"NaN beside a constant", {4, kNaN, 4}, 10, {3, kNoLevel, 3}},
      {"infinities are not numbers either", {kInf, 0, 7, -kInf}, 10, {kNoLevel, 0, 7, kNoLevel}},
      {"a range too wide for a double", {-kMax, kMax}, 10, {3, 3}},
      {"only the last values that fit", {100, 0, 1, 2}, 2, {0, 7}},
      {"no width", {1, 2}, 0, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(SparkLevels(r.values, r.width), r.want) << r.what;
}

TEST(SparkText, BlocksAndNoLevel) {
  EXPECT_EQ(SparkText({0, 1, 2, 3, 4, 5, 6, 7, kNoLevel}), "▁▂▃▄▅▆▇█·");
  EXPECT_EQ(SparkText({}), "");
}

}  // namespace
}  // namespace app::watch
