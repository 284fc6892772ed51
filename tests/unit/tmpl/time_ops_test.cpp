/*
 * Checks duration text and rounding, calendar and instant arithmetic, zone naming, strict text and
 * binary encodings, and behaviour at the limits of int64. Many checks go through Str or Dur, so a
 * wrong offset or zone name shows up in the text as well as a wrong instant. The local zone comes
 * from the process-wide TZ variable, so a test that depends on it holds a ScopedTz for as long as
 * it makes local times.
 */
#include "tmpl/time_ops.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tmpl {
namespace {

// Runs a test with TZ set to `tz` (unset for nullopt) and restores the previous setting.
class ScopedTz {
 public:
  // The old value is copied into saved_ before TZ changes, because setenv and unsetenv may
  // invalidate the pointer getenv returned. tzset then makes the C library reread TZ.
  explicit ScopedTz(std::optional<const char*> tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    if (tz.has_value()) {
      setenv("TZ", *tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ~ScopedTz() {
    if (saved_.has_value()) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  // Empty when TZ was unset, which differs from TZ set to an empty string; the destructor needs
  // this to choose between setenv and unsetenv.
  std::optional<std::string> saved_;
};

bool HaveZone(const char* name) {
  return access((std::string("/usr/share/zoneinfo/") + name).c_str(), R_OK) == 0;
}

std::string Str(const Time& t) {
  std::string s;
  AppendTimeString(s, t);
  return s;
}

std::string Dur(std::int64_t d) {
  std::string s;
  AppendDuration(s, d);
  return s;
}

// Below one second the unit follows the size, so 1100 ns prints as 1.1 with the micro sign in
// UTF-8. kMinDuration is the hard row: its magnitude does not fit in int64, so it cannot simply be
// negated before printing.
TEST(Duration, TextForms) {
  const std::int64_t s = 1000000000;
  const struct {
    std::int64_t d;
    const char* want;
  } rows[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {3300000000, "3.3s"},
      {4 * 60 * s + 5 * s, "4m5s"},
      {4 * 60 * s + 5001000000, "4m5.001s"},
      {5 * 3600 * s + 6 * 60 * s + 7001000000, "5h6m7.001s"},
      {8 * 60 * s + 1, "8m0.000000001s"},
      {kMaxDuration, "2562047h47m16.854775807s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
      {-1, "-1ns"},
      {-1100, "-1.1\xC2\xB5s"},
  };
  for (const auto& row : rows) EXPECT_EQ(Dur(row.d), row.want) << row.d;
}

TEST(Duration, RoundingAndParts) {
  const std::int64_t s = 1000000000;
  const std::int64_t d = 3723500000000;  // 1h2m3.5s
  EXPECT_EQ(DurationRound(d, s), 3724 * s);
  EXPECT_EQ(DurationRound(-d, s), -3724 * s);  // halves away from zero
  // 3723.5 s is 531 * 7 s with 6.5 s left, more than half of 7, so it goes up to 532 * 7 = 3724.
  EXPECT_EQ(DurationRound(d, 7 * s), 3724 * s);
  EXPECT_EQ(DurationRound(d, 0), d);
  EXPECT_EQ(DurationRound(kMaxDuration, 2), kMaxDuration);  // saturates
  // The value is odd, and rounding it away from zero to an even count lands exactly on
  // kMinDuration, still in range.
  EXPECT_EQ(DurationRound(kMinDuration + 1, 2), kMinDuration);
  EXPECT_EQ(DurationTruncate(d, 60 * s), 3720 * s);
  EXPECT_EQ(DurationTruncate(-d, 60 * s), -3720 * s);  // toward zero
  EXPECT_EQ(DurationTruncate(d, -1), d);
  // The true magnitude is one more than int64 can hold, so the result is clamped to kMaxDuration.
  EXPECT_EQ(DurationAbs(kMinDuration), kMaxDuration);
  EXPECT_EQ(DurationAbs(-5), 5);
  EXPECT_DOUBLE_EQ(DurationHours(d), 1.0343055555555556);
  EXPECT_DOUBLE_EQ(DurationMinutes(-d), -62.05833333333333);
  EXPECT_DOUBLE_EQ(DurationSeconds(d), 3723.5);
}

// In the last check, 12:00 CET is 11:00 UTC, less than half a day past UTC midnight, so rounding
// to 24 hours goes down to 00:00 UTC, printed as 01:00 CET.
TEST(TimeOps, LocalDatesAcrossChangesOfOffset) {
  if (!HaveZone("Europe/Berlin")) GTEST_SKIP() << "no zone data";
  ScopedTz tz("Europe/Berlin");
  // Noon stays noon across the change to summer time: the day has 23 hours.
  const Time noon = TimeAddDate(TimeLocal(1679742000, 0), 0, 0, 1);  // 2023-03-25 12:00 CET
  EXPECT_EQ(Str(noon), "2023-03-26 12:00:00 +0200 CEST");
  EXPECT_EQ(TimeSub(noon, TimeLocal(1679742000, 0)), 23 * 3600 * std::int64_t{1000000000});
  EXPECT_TRUE(TimeIsDst(noon));
  EXPECT_FALSE(TimeIsDst(TimeLocal(1679742000, 0)));
  // The same instant as noon, but summer time depends on the location too, and UTC has none.
  EXPECT_FALSE(TimeIsDst(TimeUtc(noon.sec, 0)));
  // 02:30 does not exist on the day of the change: the offset before it applies.
  EXPECT_EQ(Str(TimeAddDate(TimeLocal(1679707800, 0), 0, 0, 1)), "2023-03-26 03:30:00 +0200 CEST");
  // 02:30 exists twice on the day of the change back: the later one, in winter time.
  EXPECT_EQ(Str(TimeAddDate(TimeLocal(1698453000, 0), 0, 0, 1)), "2023-10-29 02:30:00 +0100 CET");
  // Adding a duration keeps the instant's own offset.
  EXPECT_EQ(Str(TimeAdd(TimeLocal(1679742000, 0), 24 * 3600 * std::int64_t{1000000000})),
            "2023-03-26 13:00:00 +0200 CEST");
  // Rounding works on the instant, not on the clock of the zone.
  EXPECT_EQ(Str(TimeRound(TimeLocal(1679742000, 0), 86400 * std::int64_t{1000000000})),
            "2023-03-25 01:00:00 +0100 CET");
}

TEST(TimeOps, LocalZoneNames) {
  // With TZ unset the expected name depends on the machine: "Local" if /etc/localtime is readable,
  // otherwise "UTC".
  const char* system = access("/etc/localtime", R_OK) == 0 ? "Local" : "UTC";
  const struct {
    std::optional<const char*> tz;
    const char* want;
  } rows[] = {
      {std::nullopt, system},
      {"", "UTC"},
      {"UTC", "UTC"},
      {":UTC", "UTC"},
      {"/etc/localtime", "Local"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"Europe/Berlin", "Europe/Berlin"},
  };
  for (const auto& row : rows) {
    ScopedTz tz(row.tz);
    EXPECT_EQ(LocalZoneName(), row.want) << row.tz.value_or("(unset)");
    std::string s;
    // The location carried by a local time must give the same name as LocalZoneName.
    AppendLocationName(s, LocationOf(TimeLocal(0, 0)));
    EXPECT_EQ(s, row.want);
  }
}

TEST(TimeOps, FixedZonesKeepTheirOffset) {
  // 19800 s is 5 h 30 min, so 16:35 UTC reads as 22:05 here.
  const Time ist{1701794100, 0, 19800, "IST"};
  EXPECT_EQ(Str(TimeAddDate(ist, 0, 6, 0)), "2024-06-05 22:05:00 +0530 IST");
  EXPECT_EQ(Str(TimeIn(TimeUtc(1701794100, 0), LocationOf(ist))), "2023-12-05 22:05:00 +0530 IST");
  // Truncation counts days in UTC: 16:35 UTC drops to 00:00 UTC, which is 05:30 at this offset.
  EXPECT_EQ(Str(TimeTruncate(ist, 86400 * std::int64_t{1000000000})),
            "2023-12-05 05:30:00 +0530 IST");
}

TEST(TimeOps, StrictAndBinaryForms) {
  std::string out;
  std::string err;
  EXPECT_TRUE(AppendStrictRfc3339(out, Time{1701794100, 0, 19800, "IST"}, err));
  EXPECT_EQ(out, "2023-12-05T22:05:00+05:30");
  out.clear();
  // 86400 s is a 24-hour offset, one past the largest hour allowed.
  EXPECT_FALSE(AppendStrictRfc3339(out, Time{0, 0, 86400, ""}, err));
  EXPECT_EQ(err, "timezone hour outside of range [0,23]");
  EXPECT_FALSE(AppendStrictRfc3339(out, TimeUtc(253402300800, 0), err));  // 10000-01-01
  EXPECT_EQ(err, "year outside of range [0,9999]");
  // Neither failed call may leave partial text in out.
  EXPECT_EQ(out, "");

  auto hex = [](const std::string& b) {
    std::string h;
    for (const char c : b) {
      static constexpr char kHex[] = "0123456789abcdef";
      // The cast matters where char is signed: without it a byte such as 0xff would shift to a
      // negative index.
      h.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      h.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
    }
    return h;
  };
  // Seconds since the zero time, nanoseconds, offset in minutes and, in version 2, its seconds.
  EXPECT_TRUE(AppendTimeBinary(out, Time{0, 5, 3601, ""}, err));
  // 3601 s is 60 minutes (003c) and 1 second (01); the odd second is what calls for version 2.
  EXPECT_EQ(hex(out),
            "02"
            "0000000e7791f700"
            "00000005"
            "003c"
            "01");
  out.clear();
  EXPECT_TRUE(AppendTimeBinary(out, TimeUtc(0, 0), err));
  // UTC is written as ffff, that is -1, in place of an offset in minutes.
  EXPECT_EQ(hex(out),
            "01"
            "0000000e7791f700"
            "00000000"
            "ffff");
  out.clear();
  // -1 minutes would read back as UTC.
  EXPECT_FALSE(AppendTimeBinary(out, Time{0, 0, -60, ""}, err));
  EXPECT_EQ(err, "Time.MarshalBinary: unexpected zone offset");
  EXPECT_EQ(out, "");
}

TEST(TimeOps, ExtremesWrapInsteadOfFailing) {
  const Time zero = TimeUtc(-62135596800, 0);
  EXPECT_TRUE(TimeIsZero(zero));
  // The exact product, -62135596800 * 10^9, is out of range; adding 3 * 2^64 gives the expected
  // value.
  EXPECT_EQ(TimeUnixNano(zero), -6795364578871345152);  // wrapped, as the language does
  // The gap is about 1969 years and a duration holds about 292, so TimeSub saturates where
  // TimeUnixNano wraps.
  EXPECT_EQ(TimeSub(TimeUtc(0, 0), zero), kMaxDuration);
  EXPECT_EQ(TimeSub(zero, TimeUtc(0, 0)), kMinDuration);
  // Times before the zero time round down, toward earlier times.
  EXPECT_EQ(Str(TimeTruncate(TimeUtc(-62135596801, 500000000), 1000000000)),
            "0000-12-31 23:59:59 +0000 UTC");
  // The input is half a second before the zero time; the tie goes to the later second.
  EXPECT_EQ(Str(TimeRound(TimeUtc(-62135596801, 500000000), 1000000000)),
            "0001-01-01 00:00:00 +0000 UTC");
  // No input is undefined: these only must not trap under the sanitizers.
  const std::int64_t big[] = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX};
  // Each value is paired with each, so multiples of zero and below occur, as does INT64_MIN with
  // -1, whose plain quotient overflows. Results are dropped on purpose.
  for (const std::int64_t a : big) {
    for (const std::int64_t b : big) {
      const Time t = TimeAddDate(TimeUtc(a, 0), a, b, a);
      TimeAdd(t, b);
      TimeSub(t, TimeUtc(b, 999999999));
      TimeRound(t, 700000000);
      TimeTruncate(TimeUtc(a, 999999999), b);
      TimeUnixMilli(t);
      TimeUnixMicro(t);
      std::string s;
      AppendTimeGoString(s, t);
      AppendDuration(s, DurationRound(a, b));
    }
  }
}

}  // namespace
}  // namespace tmpl
