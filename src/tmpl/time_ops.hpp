#pragma once

// Arithmetic on the time value and on durations, and the further text and binary forms of a
// time: what the methods of `.Time` compute for templates (Add, Round, Sub, GoString,
// MarshalJSON ...).
//
// Templates can push times to the ends of the range (AddDate with a huge year). Sums that leave
// the range wrap around, as the template language's own integer arithmetic does, or saturate
// where the language saturates (Add, Sub); no input is undefined behaviour.

#include <cstdint>
#include <string>

#include "tmpl/time.hpp"

namespace tmpl {

// Durations are signed counts of nanoseconds.
inline constexpr std::int64_t kMinDuration = INT64_MIN;
inline constexpr std::int64_t kMaxDuration = INT64_MAX;

// `t` moved by `d` nanoseconds, shown in the zone of `t`.
Time TimeAdd(const Time& t, std::int64_t d);
// The date of `t` moved by `years`, `months` and `days`, at the same clock time in the zone of
// `t`. Dates that do not exist carry over: October 31 plus one month is December 1.
Time TimeAddDate(const Time& t, std::int64_t years, std::int64_t months, std::int64_t days);
// `t` - `u` in nanoseconds, kMinDuration or kMaxDuration when the difference does not fit.
std::int64_t TimeSub(const Time& t, const Time& u);
// `t` rounded down (Truncate) or to the nearest (Round, halves up) multiple of `d` counted from
// the zero time (January 1 of year 1, UTC), in the zone of `t`; `t` itself when `d` <= 0.
Time TimeTruncate(const Time& t, std::int64_t d);
Time TimeRound(const Time& t, std::int64_t d);
// Instants compared, zones ignored: -1, 0 or +1 as `t` is before, at or after `u`.
int TimeCompare(const Time& t, const Time& u);
// Whether daylight saving time is in effect at `t` in its zone (only the local zone has any).
bool TimeIsDst(const Time& t);
// Whether `t` is the zero time, January 1 of year 1, 00:00:00 UTC.
bool TimeIsZero(const Time& t);
std::int64_t TimeUnixMilli(const Time& t);
std::int64_t TimeUnixMicro(const Time& t);
std::int64_t TimeUnixNano(const Time& t);

// Appends `t` as the language writes it in its own syntax:
// time.Date(2023, time.December, 5, 16, 35, 0, 600000000, time.UTC); the zone is time.UTC,
// time.Local or time.Location("NAME").
void AppendTimeGoString(std::string& out, const Time& t);
// Appends the zone part of that form: time.UTC, time.Local or time.Location("NAME").
void AppendLocationGoSyntax(std::string& out, const Location& loc);
// Appends RFC 3339 with up to nine fractional digits, as the JSON and text forms of a time are
// written. RFC 3339 has no room for years outside 0..9999 and offsets of 24 hours or more: then
// nothing is appended, `err` is set and the result is false.
bool AppendStrictRfc3339(std::string& out, const Time& t, std::string& err);
// Appends the binary form of `t`: version 1 (2 when the offset has seconds), seconds since the
// zero time (8 bytes), nanoseconds (4), offset in minutes (2, -1 for UTC), offset seconds (1,
// version 2 only), all big-endian. Offsets it cannot carry: nothing appended, `err` set, false.
bool AppendTimeBinary(std::string& out, const Time& t, std::string& err);

// Appends the text form of a duration: "1h2m3.5s", "1.5ms", "2µs", "0s".
void AppendDuration(std::string& out, std::int64_t d);
// `d` rounded toward zero (Truncate) or to the nearest (Round, halves away from zero) multiple
// of `m`; `d` itself when `m` <= 0. Round saturates at the ends of the range.
std::int64_t DurationTruncate(std::int64_t d, std::int64_t m);
std::int64_t DurationRound(std::int64_t d, std::int64_t m);
// |d|, kMaxDuration for kMinDuration.
std::int64_t DurationAbs(std::int64_t d);
double DurationHours(std::int64_t d);
double DurationMinutes(std::int64_t d);
double DurationSeconds(std::int64_t d);

}  // namespace tmpl
