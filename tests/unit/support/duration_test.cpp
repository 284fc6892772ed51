/*
 * Checks the conversion between a 64-bit nanosecond count and text such as 1m30s, in both
 * directions. FormatDuration and ParseDuration are first held against tables of fixed pairs, then
 * chained, so that formatted text has to parse back to the same count. Refused input is compared
 * by its full error text, so a change of wording in the parser fails here too.
 */
#include "support/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace support {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Below one second a single unit is used, with a fraction where needed: 2200 microseconds give
// 2.2ms. From a minute on, zero parts after the largest are kept, as in 1h0m0s.
TEST(FormatDuration, Forms) {
  const struct {
    Duration d;
    const char* want;
  } rows[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(1300), "1.3s"},
      {seconds(90), "1m30s"},
      {seconds(120), "2m0s"},
      {hours(1), "1h0m0s"},
      {seconds(4000), "1h6m40s"},
      {hours(1) + minutes(2) + seconds(3) + nanoseconds(4), "1h2m3.000000004s"},
      {-(hours(1) + minutes(30)), "-1h30m0s"},
      {nanoseconds(-1), "-1ns"},
      {milliseconds(-300), "-300ms"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(FormatDuration(r.d), r.want);
  }
}

// Whole numbers must not pass through a double: 9007199254740993 is 2^53 + 1, which a double
// cannot hold. Fractions are rounded: 0.3333333333333333333h is a hair under 1200000000000 ns and
// must give 20 minutes, not 1199999999999 ns.
TEST(ParseDuration, AcceptsWhatUsersWrite) {
  const struct {
    const char* in;
    Duration want;
  } rows[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"10s", seconds(10)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1m30s", seconds(90)},
      {"500ms", milliseconds(500)},
      {"-1.5h", -minutes(90)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xc2\xb5s", microseconds(12)},  // micro sign
      {"12\xce\xbcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((std::int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775.807us", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
      {"0.100000000000000000000h", minutes(6)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = ParseDuration(r.in);
    // ASSERT leaves the test at once, so got is not dereferenced when it holds an error.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->count(), r.want.count());
  }
}

// The unit is the whole run of text after the number, so 10sx complains about sx, not about a
// stray x. Overflow has no message of its own: 3000000h is 1.08e19 ns, above the limit of about
// 9.22e18, and is reported as an invalid duration.
TEST(ParseDuration, RejectsWithTheReason) {
  const struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"10sx", R"(time: unknown unit "sx" in duration "10sx")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = ParseDuration(r.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), r.want);
  }
}

// The minimum is the hard case: its magnitude, 2^63, does not fit a signed 64-bit count, yet
// 2562047h47m16.854775808s must be accepted behind a minus sign.
TEST(ParseDuration, ReadsBackWhatFormatWrites) {
  for (const Duration d : {Duration(1), Duration(1500), Duration(123456789012), -Duration(7),
                           Duration(std::numeric_limits<std::int64_t>::min())}) {
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got.ok()) << FormatDuration(d);
    EXPECT_EQ(got->count(), d.count());
  }
}

}  // namespace
}  // namespace support
