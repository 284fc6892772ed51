#include "app/publish/acquisition_timing.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace app {
namespace {

using std::chrono::milliseconds;

TEST(AdjustedInterval, RaisesOnlyWhenTheSensorCannotKeepUp) {
  struct Row {
    int interval_ms, conv_ms, pause_ms;
    int want_ms;  // -1: unchanged
  };
  const Row rows[] = {
      {1000, 250, 1000, 1300},
      {1000, 300, 700, -1},   // not strictly less
      {900, 300, 700, 1100},
      {1000, 0, 0, -1},
      {0, 0, 0, 100},         // a ticker needs a positive period
      {0, 250, 0, 300},
      {1200, 1200, 50, 1300}, // 1250 + 50 rounds half up
      {100, 1199, 0, 1200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.interval_ms);
    auto got = AdjustedInterval(milliseconds(r.interval_ms), milliseconds(r.conv_ms),
                                milliseconds(r.pause_ms));
    if (r.want_ms < 0) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, milliseconds(r.want_ms));
    }
  }
}

// The expected values were computed apart from this code, with exact integer arithmetic on the
// nanoseconds since year one.
TEST(RoundTime, NearestMultipleCountedFromYearOneHalvesUp) {
  struct Row {
    UnixTime in;
    std::int64_t unit_ns;
    UnixTime want;
  };
  constexpr std::int64_t kSec = 1'000'000'000;
  const Row rows[] = {
      {{1700000000, 649'999'999}, 100'000'000, {1700000000, 600'000'000}},
      {{1700000000, 650'000'000}, 100'000'000, {1700000000, 700'000'000}},
      {{1700000000, 960'000'000}, 100'000'000, {1700000001, 0}},
      // 130 ms does not divide the seconds between year one and 1970: the multiples are
      // counted from year one, so whole Unix seconds are not multiples.
      {{0, 0}, 130'000'000, {0, 30'000'000}},
      {{1700000000, 123}, 0, {1700000000, 123}},
      {{1700000000, 123}, -kSec, {1700000000, 123}},
      {{-1, 999'999'999}, 100'000'000, {0, 0}},
      // Past the end of a 32-bit time_t, and far beyond it.
      {{2147483647, 999'999'999}, 100'000'000, {2147483648, 0}},
      {{4102444800, 123'456'789}, 7'000'000, {4102444800, 122'000'000}},
      {{100000000000, 499'999'999}, kSec, {100000000000, 0}},
      {{100000000000, 500'000'000}, kSec, {100000000001, 0}},
      {{100000000000, 123'456'789}, 333'333'333, {100000000000, 197'736'371}},
      {{253402300799, 999'999'999}, 7, {253402300800, 2}},
      // Units that do not divide a second, and exact halves, which round up.
      {{1700000000, 1}, 7, {1700000000, 3}},
      {{1700000000, 500'000'000}, 333'333'333, {1700000000, 497'736'469}},
      {{1700000000, 171'193'344}, 333'333'334, {1700000000, 4'526'678}},
      {{1700000000, 171'193'345}, 333'333'334, {1700000000, 337'860'012}},
      {{1700000000, 0}, 1'500'000'000, {1699999999, 500'000'000}},
      {{1700000000, 249'999'999}, 1'500'000'000, {1699999999, 500'000'000}},
      {{1700000000, 250'000'000}, 1'500'000'000, {1700000001, 0}},
      {{1700000000, 0}, 7 * kSec, {1699999997, 0}},
      {{1700000000, 0}, 3600 * kSec + 1, {1699999200, 17'732'110}},
      // The largest stamp unit (a tenth of the longest interval) and the largest unit at all.
      {{1700000000, 0}, 315'360'000 * kSec, {1567123200, 0}},
      {{1700000000, 0}, INT64_MAX, {2428007457, 983'430'649}},
      // Before 1970, down to year one and just before it.
      {{-1000000000, 0}, 130'000'000, {-1000000001, 940'000'000}},
      {{-3155760000, 250'000'000}, 1'500'000'000, {-3155760000, 0}},
      {{-62135596800, 1}, 3600 * kSec, {-62135596800, 0}},
      {{-62135596801, 500'000'000}, kSec, {-62135596800, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.in.sec << "." << r.in.nsec << " by " << r.unit_ns);
    UnixTime got = RoundTime(r.in, std::chrono::nanoseconds(r.unit_ns));
    EXPECT_EQ(got.sec, r.want.sec);
    EXPECT_EQ(got.nsec, r.want.nsec);
  }
}

// A wake-up may come a twentieth of the interval late, never more than 5 ms.
TEST(WakeSlack, ATwentiethOfTheIntervalAtMostFiveMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(WakeSlack(milliseconds(50)), microseconds(2500));
  EXPECT_EQ(WakeSlack(milliseconds(100)), milliseconds(5));
  EXPECT_EQ(WakeSlack(seconds(1)), milliseconds(5));
  EXPECT_EQ(WakeSlack(hours(24 * 365 * 100)), milliseconds(5));
  EXPECT_EQ(WakeSlack(nanoseconds(0)), nanoseconds(0));
  EXPECT_EQ(WakeSlack(nanoseconds(-1)), nanoseconds(0));
}

}  // namespace
}  // namespace app
