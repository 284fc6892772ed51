#pragma once

// The time value of templates: an instant with the offset and abbreviation of its zone, and its
// text forms through reference-time layouts ("2006-01-02T15:04:05Z07:00").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tmpl {

// Trivially copyable so that it fits in a value without ceremony.
struct Time {
  std::int64_t sec;     // seconds since 1970-01-01 00:00:00 UTC
  std::int32_t nsec;    // 0 .. 999999999
  std::int32_t offset;  // seconds east of UTC
  const char* zone;     // abbreviation ("UTC", "CET", "+0530"); static storage, never freed
};

// The instant in the local zone of the system (TZ honoured).
Time TimeLocal(std::int64_t sec, std::int32_t nsec);
// The instant in UTC.
Time TimeUtc(std::int64_t sec, std::int32_t nsec);
// Now, in the local zone.
Time TimeNow();

// The broken-down date and time of `t` in its own zone.
struct Civil {
  std::int64_t year;
  int month;    // 1..12
  int day;      // 1..31
  int hour;     // 0..23
  int minute;   // 0..59
  int second;   // 0..59
  int yday;     // 1..366
  int weekday;  // 0 = Sunday
};
Civil ToCivil(const Time& t);

std::string_view MonthName(std::int64_t month);      // 1 = "January"; "%!Month(13)" otherwise
std::string_view WeekdayName(std::int64_t weekday);  // 0 = "Sunday"

// Appends `t` formatted with the reference-time `layout` (Mon Jan 2 15:04:05 MST 2006).
void AppendTimeFormat(std::string& out, const Time& t, std::string_view layout);
// A layout split into its elements once, for layouts that format many times.
class TimeLayout {
 public:
  explicit TimeLayout(std::string_view layout);
  // The same text as AppendTimeFormat with this layout.
  void Append(std::string& out, const Time& t) const;
  const std::string& Text() const { return layout_; }

 private:
  struct Piece {
    std::size_t lit_start;  // literal text before the element, in layout_
    std::size_t lit_len;
    int std;  // the element; 0 = none (only literal text)
    std::size_t len;
    int digits;
    char sep;
  };
  std::string layout_;
  std::vector<Piece> pieces_;
  bool rfc3339_nano_ = false;  // the layout of the JSON time form, written by a faster path
};

// Appends the default text form "2006-01-02 15:04:05.999999999 -0700 MST".
void AppendTimeString(std::string& out, const Time& t);
// Appends RFC 3339 with up to nine fractional digits, trailing zeros dropped ("Z" for UTC).
void AppendRfc3339Nano(std::string& out, const Time& t);

// Reads an RFC 3339 time ("2023-12-22T13:05:46.3+01:00", fraction optional, "Z" or an offset).
// The result carries the offset written in the text and no zone name.
support::Result<Time> ParseRfc3339(std::string_view s);

}  // namespace tmpl
