/*
 * Checks that ParseRfc3339 turns a timestamp into Unix seconds, nanoseconds and the zone offset in
 * seconds, and that it refuses malformed text. The strict syntax is used for the valid table and
 * the lenient one for the refused texts, so those fail even under the looser rules.
 */
#include "support/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace support {
namespace {

TEST(Rfc3339, Instants) {
  // unix_seconds is already corrected by the offset: 07:01:55+01:00 and 06:01:55+00:00 give the
  // same 1710828115, and only offset tells them apart. In the row with -07:30 the offset is -(7 *
  // 3600 + 30 * 60) = -27000, so the instant lies 27000 seconds after local midnight read as UTC.
  const struct {
    const char* text;
    std::int64_t seconds;
    std::int32_t nanos;
    std::int32_t offset;
  } rows[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-03-19T06:01:55+00:00", 1710828115, 0, 0},
      {"2024-03-19T07:01:55+01:00", 1710828115, 0, 3600},
      {"1999-01-01T00:00:00.123456789-07:30", 915175800, 123456789, -27000},
      {"2024-03-05T06:01:55.25Z", 1709618515, 250000000, 0},
      {"2024-03-05T06:01:55.1234567891Z", 1709618515, 123456789, 0},  // past nine digits: dropped
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"9999-12-31T23:59:59+23:59", 253402214459, 0, 86340},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const std::optional<Rfc3339Time> t = ParseRfc3339(r.text, Rfc3339Syntax::kStrict);
    // Without a value the test must stop before t is dereferenced.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->unix_seconds, r.seconds);
    EXPECT_EQ(t->nanos, r.nanos);
    EXPECT_EQ(t->offset, r.offset);
  }
}

TEST(Rfc3339, LowerCaseLettersAndCommaOnlyWhenLenient) {
  for (const char* text :
       {"2024-03-19t06:01:55Z", "2024-03-19T06:01:55z", "2024-03-19T06:01:55,5+01:00"}) {
    SCOPED_TRACE(text);
    // Each text departs from the strict form in one character only, so that character alone
    // decides.
    EXPECT_FALSE(ParseRfc3339(text, Rfc3339Syntax::kStrict).has_value());
    EXPECT_TRUE(ParseRfc3339(text, Rfc3339Syntax::kLenient).has_value());
  }
}

TEST(Rfc3339, Rejects) {
  for (const char* text : {
           "",
           "2024-03-19",
           "2024-03-19T06:01:55",   // the zone is not optional
           "2024-03-19 06:01:55Z",  // blank for T
           "2024-3-19T06:01:55Z",   // fixed widths
           "2024-13-01T00:00:00Z",  // no month 13
           "2023-02-29T00:00:00Z",  // not a leap year
           "2024-03-19T24:00:00Z",  // hour 24
           "2024-03-19T06:60:00Z",
           "2024-03-19T06:01:60Z",       // no leap second
           "2024-03-19T06:01:55.Z",      // a fraction needs a digit
           "2024-03-19T06:01:55+0100",   // the offset needs its colon
           "2024-03-19T06:01:55+24:00",  // offset hours up to 23
           "2024-03-19T06:01:55+01:60",
           "2024-03-19T06:01:55+01:00 ",  // nothing may follow
           "2024-03-19T06:01:55ZZ",
           "+2024-03-19T06:01:55Z",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRfc3339(text, Rfc3339Syntax::kLenient).has_value());
  }
}

}  // namespace
}  // namespace support
