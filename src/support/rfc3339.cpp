/*
 * Parses from left to right: nineteen characters at fixed positions, then an optional fraction and
 * the zone, both located through the running index i. The first mismatch ends with an empty
 * result; the instant is computed only after every part has passed.
 */
#include "support/rfc3339.hpp"

#include <chrono>

namespace support {
namespace {

// The `n` decimal digits at `pos`, or false when there are fewer.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Rfc3339Time> ParseRfc3339(std::string_view s, Rfc3339Syntax syntax) {
  using namespace std::chrono;
  const bool lenient = syntax == Rfc3339Syntax::kLenient;
  // The fixed-width part, "2006-01-02T15:04:05".
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test must come first, since the separators are indexed directly.
  if (s.size() < 19 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || !(s[10] == 'T' || (lenient && s[10] == 't')) || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Digits lets month 13 or 30 February through; ok() rejects them before sys_days, which needs a
  // valid date.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t i = 19;
  // The fraction: any number of digits, of which nanoseconds keep nine.
  std::int32_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || (lenient && s[i] == ','))) {
    ++i;
    const std::size_t start = i;
    // The weight of the first digit, so ".3" gives 300000000. After nine digits it is 0, and
    // longer fractions add nothing and cannot overflow nanos.
    std::int32_t scale = 100000000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return std::nullopt;
  }
  // The zone, as the last thing in the text.
  std::int32_t offset = 0;
  // Comparing with the exact size both forbids trailing text and keeps the indexing below in
  // bounds.
  if (i + 1 == s.size() && (s[i] == 'Z' || (lenient && s[i] == 'z'))) {
    // UTC
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, i + 1, 2, oh) || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // Subtracting the offset turns local time into UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200
  // = -3600. The 64-bit operands keep the products from overflowing.
  const std::int64_t unix_seconds =
      days * 86400 + std::int64_t{h} * 3600 + std::int64_t{mi} * 60 + sec - offset;
  return Rfc3339Time{unix_seconds, nanos, offset};
}

}  // namespace support
