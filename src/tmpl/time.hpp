#pragma once

// The time value of templates: an instant with the offset and abbreviation of its zone, and its
// text forms through reference-time layouts ("2006-01-02T15:04:05Z07:00").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tmpl {

// Seconds from the zero time (January 1 of year 1, 00:00 UTC) to the Unix epoch. The zero time
// is the value of a time never set, and rounding counts from it.
inline constexpr std::int64_t kZeroTimeToUnix = 62'135'596'800;

// The zone a time is shown in. A fixed zone keeps the offset and name it was made with; the
// local zone gives each instant the offset and abbreviation the system's zone rules give it.
enum class TimeLoc : std::uint8_t { kFixed, kUtc, kLocal };

// Trivially copyable so that it fits in a value without ceremony, and packed so that a value
// holding a time is no larger than one holding a text: the zone kind takes the two bits the
// nanoseconds leave free.
struct Time {
  Time() = default;
  constexpr Time(std::int64_t s, std::int32_t ns, std::int32_t off, const char* z,
                 TimeLoc l = TimeLoc::kFixed)
      : sec(s),
        nsec(static_cast<std::uint32_t>(ns) & 0x3FFFFFFFu),
        loc_(static_cast<std::uint32_t>(l) & 3u),
        offset(off),
        zone(z) {}
  TimeLoc loc() const { return static_cast<TimeLoc>(loc_); }

  std::int64_t sec;         // seconds since 1970-01-01 00:00:00 UTC
  std::uint32_t nsec : 30;  // 0 .. 999999999
  std::uint32_t loc_ : 2;
  std::int32_t offset;  // seconds east of UTC
  const char* zone;     // abbreviation ("UTC", "CET", "+0530"); static storage, never freed
};

// The instant in the local zone of the system (TZ honoured).
Time TimeLocal(std::int64_t sec, std::int32_t nsec);
// The instant in UTC.
Time TimeUtc(std::int64_t sec, std::int32_t nsec);
// Now, in the local zone.
Time TimeNow();

// What the local zone gives an instant: offset, abbreviation (static storage) and whether
// daylight saving time is in effect.
struct LocalZone {
  std::int32_t offset;
  const char* zone;
  bool dst;
};
LocalZone LookupLocalZone(std::int64_t sec);

// The location of a time as templates see it (`.Time.Location`): a zone, without an instant.
struct Location {
  TimeLoc kind;
  std::int32_t offset;  // kFixed: seconds east of UTC
  const char* name;     // kFixed: the zone's name, possibly empty; static storage
};

Location LocationOf(const Time& t);
// The instant of `t` shown in `loc`.
Time TimeIn(const Time& t, const Location& loc);
// Appends the name of `loc`: "UTC", the name of the local zone (see LocalZoneName), or the name
// of a fixed zone.
void AppendLocationName(std::string& out, const Location& loc);
// The name of the local zone as the TZ variable gives it: "Local" when TZ is not set (the
// system's zone; "UTC" when the system has none), "UTC" when it is empty or names UTC, else the
// zone TZ names (without a leading colon; "/etc/localtime" is "Local" again).
std::string LocalZoneName();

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

// Append the text forms of months (1 = "January") and weekdays (0 = "Sunday"); a number out of
// range is written as "%!Month(13)" or "%!Weekday(7)" (negative numbers as their two's
// complement, unsigned).
void AppendMonthName(std::string& out, std::int64_t month);
void AppendWeekdayName(std::string& out, std::int64_t weekday);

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

// Reads an RFC 3339 time ("2023-12-22T13:05:46.3+01:00", fraction optional, "Z" or an offset;
// the lenient syntax of support::ParseRfc3339, which also takes "t", "," and "z"). The result
// carries the offset written in the text and no zone name.
support::Result<Time> ParseRfc3339(std::string_view s);

}  // namespace tmpl
