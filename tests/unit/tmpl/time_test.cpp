/*
 * Checks the layout-driven formatter, the prepared TimeLayout, the RFC 3339 writer and parser, and
 * local time under TZ. Three shared constants supply a UTC time and two fixed offsets, one of them
 * without a zone name. The formatter is pinned by literal strings first and then serves as the
 * reference for TimeLayout, while the parser is checked by writing its result back.
 */
#include "tmpl/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tmpl {
namespace {

// 2023-12-05 16:35:00.6 UTC, a Tuesday, day 339 of the year.
const Time kUtc = TimeUtc(1701794100, 600000000);
// The same instant at +05:30 and at -03:30, with and without a zone name.
const Time kPlus = Time{1701794100, 600000000, 19800, "IST"};
// The empty name makes "MST" fall back to the numeric offset, -0330, and the zero nanoseconds make
// ".999" print nothing.
const Time kMinus = Time{1701794100, 0, -12600, ""};

std::string Fmt(const Time& t, const char* layout) {
  std::string out;
  AppendTimeFormat(out, t, layout);
  return out;
}

TEST(TimeFormat, Layouts) {
  struct Row {
    const Time* t;
    const char* layout;
    const char* want;
  };
  // Zeros in a fraction keep their width (.600) while nines drop trailing zeros (.6). "Janet"
  // stays literal although it starts with "Jan", yet "Mondays" becomes "Tuesdays", and "_2006" is
  // an underscore and a year, not a padded day.
  const Row rows[] = {
      {&kUtc, "2006-01-02T15:04:05Z07:00", "2023-12-05T16:35:00Z"},
      {&kUtc, "2006-01-02T15:04:05.999999999Z07:00", "2023-12-05T16:35:00.6Z"},
      {&kUtc, "2006-01-02T15:04:05.000-07:00", "2023-12-05T16:35:00.600+00:00"},
      {&kUtc, "Mon Jan _2 15:04:05 MST 2006", "Tue Dec  5 16:35:00 UTC 2023"},
      {&kUtc, "Monday, January 2, 2006 3:04:05 PM", "Tuesday, December 5, 2023 4:35:00 PM"},
      {&kUtc, "02 Jan 06 15:04 MST", "05 Dec 23 16:35 UTC"},
      {&kUtc, "03:04:05pm", "04:35:00pm"},
      {&kUtc, "__2 002", "339 339"},
      {&kUtc, ".0 .00 ,999 .9", ".6 .60 ,6 .6"},
      {&kUtc, "_2006 Janet Mondays", "_2023 Janet Tuesdays"},
      {&kUtc, "Z07 -07 Z0700", "Z +00 Z"},
      {&kPlus, "Z0700 -0700 -07 Z07:00:00 -070000 MST", "+0530 +0530 +05 +05:30:00 +053000 IST"},
      {&kPlus, "2006-01-02 15:04:05.999999999 -0700 MST", "2023-12-05 22:05:00.6 +0530 IST"},
      {&kMinus, "Z07:00 MST .999", "-03:30 -0330 "},
      {&kMinus, "3PM 1/2", "1PM 12/5"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Fmt(*row.t, row.layout), row.want) << row.layout;
  }
}

TEST(TimeFormat, DefaultAndJsonForms) {
  std::string s;
  AppendTimeString(s, kUtc);
  EXPECT_EQ(s, "2023-12-05 16:35:00.6 +0000 UTC");
  s.clear();
  AppendRfc3339Nano(s, kPlus);
  EXPECT_EQ(s, "2023-12-05T22:05:00.6+05:30");
  s.clear();
  AppendRfc3339Nano(s, kMinus);
  EXPECT_EQ(s, "2023-12-05T13:05:00-03:30");
  s.clear();
  AppendRfc3339Nano(s, TimeUtc(1701794100, 123456789));
  EXPECT_EQ(s, "2023-12-05T16:35:00.123456789Z");
}

TEST(TimeLayout, MatchesTheGeneralFormatter) {
  // The JSON time layout has a direct writer; it must agree with the general one.
  const char* layouts[] = {"2006-01-02T15:04:05.999999999Z07:00",
                           "Mon Jan _2 15:04:05.000 MST 2006"};
  // Edge cases: one nanosecond on either side of the epoch, the last second of year 9999, and an
  // offset of -45 s, which is under a minute while the first layout prints only hours and minutes.
  const Time times[] = {kUtc,
                        kPlus,
                        kMinus,
                        TimeUtc(0, 1),
                        TimeUtc(-1, 999999999),
                        TimeUtc(253402300799, 100),
                        Time{1703246746, 120000000, -45, ""}};
  for (const char* layout : layouts) {
    // Built once per layout and reused for each time, so Append must not depend on earlier calls.
    const TimeLayout split(layout);
    for (const Time& t : times) {
      std::string a;
      std::string b;
      split.Append(a, t);
      AppendTimeFormat(b, t, layout);
      EXPECT_EQ(a, b) << layout << " " << t.sec;
    }
  }
}

TEST(TimeFormat, CivilDatesAcrossEras) {
  struct Row {
    std::int64_t sec;
    const char* want;
  };
  // Second -1 must fall back to the previous day, not round to day 0. 2000 is a leap year, so
  // February 29 is day 31 + 29 = 60; 2100 is not, so March 1 is day 31 + 28 + 1 = 60.
  const Row rows[] = {
      {0, "1970-01-01 Thu 001"},
      {-1, "1969-12-31 Wed 365"},
      {951782400, "2000-02-29 Tue 060"},
      {4107542400, "2100-03-01 Mon 060"},
      {-62135596800, "0001-01-01 Mon 001"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Fmt(TimeUtc(row.sec, 0), "2006-01-02 Mon 002"), row.want) << row.sec;
  }
}

TEST(TimeLocal, FollowsTz) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate old; afterwards old is only tested for
  // null.
  const std::string saved = old ? old : "";
  // POSIX counts offsets west of Greenwich as positive, so -05:30 means 5 h 30 min ahead of UTC.
  // The name in angle brackets is "+0530", which is why the expected text ends with it twice.
  setenv("TZ", "<+0530>-05:30", 1);
  tzset();
  std::string s;
  AppendTimeString(s, TimeLocal(1701794100, 600000000));
  EXPECT_EQ(s, "2023-12-05 22:05:00.6 +0530 +0530");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const Time summer = TimeLocal(1690000000, 0);  // 2023-07-22
  // Without the zone data the offset is not 7200, and the Berlin checks are skipped rather than
  // failed.
  if (summer.offset == 7200) {                   // zone data installed
    s.clear();
    AppendTimeFormat(s, summer, "15:04 MST Z07:00");
    EXPECT_EQ(s, "06:26 CEST +02:00");
    s.clear();
    AppendTimeFormat(s, TimeLocal(1701794100, 0), "15:04 MST");
    EXPECT_EQ(s, "17:35 CET");
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ParseRfc3339, ReadsWhatItWrites) {
  // The texts must already be in the writer's own form, with no trailing zeros in the fraction and
  // Z for UTC, or the comparison would fail.
  for (const char* text : {"2023-12-22T13:05:46.3+01:00", "2023-12-22T12:05:46Z",
                           "1999-01-01T00:00:00.123456789-07:30"}) {
    auto t = ParseRfc3339(text);
    ASSERT_TRUE(t.ok()) << text;
    std::string s;
    AppendRfc3339Nano(s, *t);
    EXPECT_EQ(s, text);
  }
  auto t = ParseRfc3339("2023-12-22T13:05:46.3+01:00");
  EXPECT_EQ(t->sec, 1703246746);
  EXPECT_EQ(t->nsec, 300000000);
  // Records written elsewhere may use lower-case letters and a decimal comma.
  t = ParseRfc3339("2023-12-22t13:05:46,3z");
  ASSERT_TRUE(t.ok());
  // 3600 more than the value above: the same clock reading, but in UTC instead of +01:00.
  EXPECT_EQ(t->sec, 1703250346);
  EXPECT_EQ(t->nsec, 300000000);
  EXPECT_EQ(t->offset, 0);
  // Besides empty text, the rows break one rule each: month 13, February 29 in a common year, a
  // space for the T, no zone, a point without digits, and an offset without its colon.
  for (const char* bad :
       {"", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-12-22 13:05:46Z",
        "2023-12-22T13:05:46", "2023-12-22T13:05:46.Z", "2023-12-22T13:05:46+0100"}) {
    EXPECT_FALSE(ParseRfc3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tmpl
