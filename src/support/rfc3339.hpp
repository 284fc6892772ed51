#pragma once

// Reading RFC 3339 date-times ("2024-03-19T06:01:55+00:00", "2023-12-22T13:05:46.3Z"): the one
// parser of the program, shared by the build time of the version text and the time of records
// the template tool reads.

#include <cstdint>
#include <optional>
#include <string_view>

namespace support {

// An instant as written: seconds and nanoseconds since 1970-01-01T00:00:00Z, and the offset of
// the zone the text was written in.
struct Rfc3339Time {
  std::int64_t unix_seconds;
  std::int32_t nanos;   // 0 .. 999999999; fraction digits past the ninth are dropped
  std::int32_t offset;  // seconds east of UTC
};

// Which spellings are accepted besides the canonical one. kStrict takes only "T" between date and
// time, "." before the fraction and "Z" for UTC. kLenient also takes "t", "," and "z", as the
// time of a record may have been written by other programs.
enum class Rfc3339Syntax { kStrict, kLenient };

// Reads `s`: the date (year 0000..9999, a day that exists in that month), the time (hours
// 00..23, minutes and seconds 00..59), an optional fraction of one or more digits, and the zone,
// which is not optional ("Z" or "+hh:mm"/"-hh:mm", hours 00..23). Nothing may follow. Empty when
// `s` is not such a text.
std::optional<Rfc3339Time> ParseRfc3339(std::string_view s, Rfc3339Syntax syntax);

}  // namespace support
