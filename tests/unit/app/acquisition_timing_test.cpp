#include "app/acquisition_timing.hpp"

#include <gtest/gtest.h>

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

TEST(RoundTime, NearestMultipleCountedFromYearOneHalvesUp) {
  struct Row {
    UnixTime in;
    long long unit_ns;
    UnixTime want;
  };
  const Row rows[] = {
      {{1700000000, 649'999'999}, 100'000'000, {1700000000, 600'000'000}},
      {{1700000000, 650'000'000}, 100'000'000, {1700000000, 700'000'000}},
      {{1700000000, 960'000'000}, 100'000'000, {1700000001, 0}},
      // 130 ms does not divide the seconds between year one and 1970: the multiples are
      // counted from year one, so whole Unix seconds are not multiples.
      {{0, 0}, 130'000'000, {0, 30'000'000}},
      {{1700000000, 123}, 0, {1700000000, 123}},
      {{-1, 999'999'999}, 100'000'000, {0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in.sec);
    UnixTime got = RoundTime(r.in, std::chrono::nanoseconds(r.unit_ns));
    EXPECT_EQ(got.sec, r.want.sec);
    EXPECT_EQ(got.nsec, r.want.nsec);
  }
}

}  // namespace
}  // namespace app
