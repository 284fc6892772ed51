/*
 * Moves, rounds, compares and subtracts instants, does the same kind of rounding on nanosecond
 * durations, and writes both out as text or bytes. Internal shifts Unix seconds to seconds since
 * the zero time, where ordering, rounding and saturation happen; WithInstant then rebuilds a
 * result in the zone of its input. TimeTruncate and TimeRound take a distance from Remainder and
 * apply it through TimeAdd, while TimeSub uses TimeAdd to check its own answer. TimeAddDate
 * instead goes through the civil date and back to Unix seconds. The Append functions add to the
 * end of `out`, and the two that can fail test their limits before writing.
 */
#include "tmpl/time_ops.hpp"

namespace tmpl {

namespace {

constexpr std::int64_t kSecond = 1000000000;
// Rounding, comparisons and the binary form count seconds from the zero time, as the language
// does.
constexpr std::int64_t kUnixToInternal = kZeroTimeToUnix;

// Two's complement arithmetic without undefined overflow.
std::int64_t WAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t WSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t WMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 / 400
// gives 0 and becomes -1. DaysFromCivil needs this to keep the year of era non-negative for years
// before 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The addition may wrap near the top of the range. Subtracting the same constant undoes it
// exactly, so the round trip through WithInstant loses nothing.
std::int64_t Internal(const Time& t) { return WAdd(t.sec, kUnixToInternal); }

// The instant (`sec`, `nsec`) in the zone of `t`.
Time WithInstant(const Time& t, std::int64_t sec, std::int32_t nsec) {
  // UTC and local times are built anew, so a local result gets the offset and abbreviation valid
  // at the new instant, which may lie across a daylight saving change. A fixed zone carries its
  // own over.
  switch (t.loc()) {
    case TimeLoc::kUtc:
      return TimeUtc(sec, nsec);
    case TimeLoc::kLocal:
      return TimeLocal(sec, nsec);
    case TimeLoc::kFixed:
      break;
  }
  return Time{sec, nsec, t.offset, t.zone, TimeLoc::kFixed};
}

// Carries `lo` into `hi` until 0 <= lo < base.
void Norm(std::int64_t& hi, std::int64_t& lo, std::int64_t base) {
  // With base 12, lo = -1 gives n = 1 and lo = 11, and lo = -13 gives n = 2 and again lo = 11. The
  // result is already in range, so the second test then does nothing.
  if (lo < 0) {
    // -lo-1 computed without overflow for the most negative `lo`.
    const auto n =
        static_cast<std::int64_t>((std::uint64_t{0} - static_cast<std::uint64_t>(lo) - 1) /
                                  static_cast<std::uint64_t>(base)) +
        1;
    hi = WSub(hi, n);
    lo = WAdd(lo, WMul(n, base));
  }
  if (lo >= base) {
    const std::int64_t n = lo / base;
    hi = WAdd(hi, n);
    lo -= n * base;
  }
}

// Days from 1970-01-01 to the first day of `month` (1..12) of `year`, proleptic Gregorian.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end. For January 1970: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  const std::int64_t y = month <= 2 ? WSub(year, 1) : year;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = WSub(y, WMul(era, 400));  // 0..399
  // Days from March 1 to the first of the month; April gives (153 + 2) / 5 = 31.
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return WSub(WAdd(WMul(era, 146097), doe), 719468);
}

bool Before(const Time& t, const Time& u) {
  const std::int64_t ts = Internal(t);
  const std::int64_t us = Internal(u);
  return ts < us || (ts == us && t.nsec < u.nsec);
}

bool Equal(const Time& t, const Time& u) { return t.sec == u.sec && t.nsec == u.nsec; }

// The remainder of the time since the zero time divided by `d` (> 0), and the parity of the
// quotient. Times before the zero time are divided by their magnitude first.
std::int64_t Remainder(const Time& t, std::int64_t d) {
  bool neg = false;
  std::int64_t nsec = t.nsec;
  std::int64_t sec = Internal(t);
  // The nanoseconds count forward from the second even for negative times, so negating may need a
  // borrow: sec = -2 with nsec = 300000000 is -1.7 s and becomes sec = 1, nsec = 700000000.
  if (sec < 0) {
    neg = true;
    sec = WSub(0, sec);
    nsec = -nsec;
    if (nsec < 0) {
      nsec += kSecond;
      sec = WSub(sec, 1);
    }
  }
  std::int64_t r = 0;
  // A whole second is then a multiple of d, so the seconds add nothing to the remainder.
  if (d < kSecond && kSecond % (d + d) == 0) {
    // 2d divides one second.
    r = nsec % d;
  } else if (d % kSecond == 0) {
    // For d of one hour, d1 = 3600: the seconds left over plus the nanoseconds stay below d, so no
    // wide product is needed.
    const std::int64_t d1 = d / kSecond;
    r = (sec % d1) * kSecond + nsec;
  } else {
    // The nanoseconds as a 128-bit number (u1, u0); the remainder by subtracting d shifted left,
    // for decreasing shifts.
    const auto usec = static_cast<std::uint64_t>(sec);
    // The product of seconds and 10^9 is built from two 32-bit halves, since it can exceed 64
    // bits. After each addition, a sum smaller than the old u0 means a carry into u1.
    std::uint64_t tmp = (usec >> 32) * static_cast<std::uint64_t>(kSecond);
    std::uint64_t u1 = tmp >> 32;
    std::uint64_t u0 = tmp << 32;
    tmp = (usec & 0xFFFFFFFF) * static_cast<std::uint64_t>(kSecond);
    std::uint64_t u0x = u0;
    u0 += tmp;
    if (u0 < u0x) ++u1;
    u0x = u0;
    u0 += static_cast<std::uint64_t>(nsec);
    if (u0 < u0x) ++u1;
    // (d1, d0) starts as d shifted until its top bit is bit 127, then moves right one bit per
    // round; the last round compares with d itself. This needs d > 0, as a zero would never get
    // its top bit set; the callers return early for d <= 0.
    auto d1 = static_cast<std::uint64_t>(d);
    while ((d1 >> 63) != 1) d1 <<= 1;
    std::uint64_t d0 = 0;
    for (;;) {
      if (u1 > d1 || (u1 == d1 && u0 >= d0)) {
        u0x = u0;
        u0 -= d0;
        // u0 growing after a subtraction means it wrapped, so one is borrowed from u1.
        if (u0 > u0x) --u1;
        u1 -= d1;
      }
      if (d1 == 0 && d0 == static_cast<std::uint64_t>(d)) break;
      d0 >>= 1;
      d0 |= (d1 & 1) << 63;
      d1 >>= 1;
    }
    r = static_cast<std::int64_t>(u0);
  }
  // Turns the remainder of the magnitude into the distance from the multiple below: at -3 s with d
  // = 5 s, r = 3 s becomes 2 s, and going back by it reaches -5 s.
  if (neg && r != 0) r = WSub(d, r);
  return r;
}

bool LessThanHalf(std::int64_t x, std::int64_t y) {
  // Doubling as unsigned cannot overflow for non-negative x. An exact half is not less, so the
  // rounding functions send it up, or away from zero for durations.
  return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) <
         static_cast<std::uint64_t>(y);
}

void AppendDec(std::string& out, std::int64_t v) { out.append(std::to_string(v)); }

// Appends `v` / 10^prec's fraction, trailing zeros and the point left out when it is zero,
// right to left into the tail of buf[0, w); returns the new start and v / 10^prec.
std::size_t FracDigits(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const std::uint64_t digit = v % 10;
    // Once a non-zero digit has been seen, later zeros are kept: v = 1050000 with prec 6 writes
    // ".05" and leaves v = 1 for IntDigits.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t IntDigits(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Time TimeAdd(const Time& t, std::int64_t d) {
  std::int64_t dsec = d / kSecond;
  // Both parts are below one second in magnitude, so the sum fits 32 bits and a single carry or
  // borrow brings it back into range.
  auto nsec = static_cast<std::int32_t>(t.nsec + d % kSecond);
  if (nsec >= kSecond) {
    ++dsec;
    nsec -= static_cast<std::int32_t>(kSecond);
  } else if (nsec < 0) {
    --dsec;
    nsec += static_cast<std::int32_t>(kSecond);
  }
  // The language keeps seconds from the zero time and saturates there.
  std::int64_t ext = Internal(t);
  const std::int64_t sum = WAdd(ext, dsec);
  // A sum that moved against the sign of dsec has wrapped. With dsec = 0 both sides are false and
  // the sum is kept.
  if ((sum > ext) == (dsec > 0)) {
    ext = sum;
  } else if (dsec > 0) {
    ext = INT64_MAX;
  } else {
    ext = -INT64_MAX;
  }
  return WithInstant(t, WSub(ext, kUnixToInternal), nsec);
}

Time TimeAddDate(const Time& t, std::int64_t years, std::int64_t months, std::int64_t days) {
  const Civil c = ToCivil(t);
  std::int64_t year = WAdd(c.year, years);
  std::int64_t month0 = WAdd(c.month - 1, months);
  Norm(year, month0, 12);
  const std::int64_t day = WAdd(c.day, days);
  // Only months are normalised; surplus days are simply added to the first of the month. October
  // 31 plus one month becomes November 1 plus 30 days, December 1.
  const std::int64_t date = WAdd(DaysFromCivil(year, month0 + 1), WSub(day, 1));
  const std::int64_t clock = c.hour * 3600 + c.minute * 60 + c.second;
  const std::int64_t unix = WAdd(WMul(date, 86400), clock);
  std::int64_t offset = 0;
  switch (t.loc()) {
    case TimeLoc::kUtc:
      break;
    case TimeLoc::kFixed:
      offset = t.offset;
      break;
    case TimeLoc::kLocal:
      // The offset in effect at the wall clock time read as UTC; near a change of offset, the
      // offset in effect at the instant that first guess gives.
      offset = LookupLocalZone(unix).offset;
      // Suppose the offset goes from 3600 to 7200 at 01:00 UTC. Wall time 01:30 read as UTC first
      // finds 7200, but 23:30 the day before finds 3600, giving 00:30 UTC.
      if (offset != 0) offset = LookupLocalZone(WSub(unix, offset)).offset;
      break;
  }
  return WithInstant(t, WSub(unix, offset), t.nsec);
}

std::int64_t TimeSub(const Time& t, const Time& u) {
  // The 30-bit fields promote to int, so their difference can be negative. The product may wrap;
  // adding d back to `u` then misses `t`, and the order of the two picks the limit returned.
  const std::int64_t d = WAdd(WMul(WSub(Internal(t), Internal(u)), kSecond), t.nsec - u.nsec);
  if (Equal(TimeAdd(u, d), t)) return d;
  return Before(t, u) ? kMinDuration : kMaxDuration;
}

Time TimeTruncate(const Time& t, std::int64_t d) {
  if (d <= 0) return t;
  return TimeAdd(t, WSub(0, Remainder(t, d)));
}

Time TimeRound(const Time& t, std::int64_t d) {
  if (d <= 0) return t;
  const std::int64_t r = Remainder(t, d);
  // A multiple of d has r = 0 and stays put. With d = 5 s, r = 2 s goes back by 2 s and r = 3 s
  // goes forward by 2 s.
  if (LessThanHalf(r, d)) return TimeAdd(t, WSub(0, r));
  return TimeAdd(t, WSub(d, r));
}

int TimeCompare(const Time& t, const Time& u) {
  if (Before(t, u)) return -1;
  return Equal(t, u) ? 0 : 1;
}

bool TimeIsDst(const Time& t) { return t.loc() == TimeLoc::kLocal && LookupLocalZone(t.sec).dst; }

bool TimeIsZero(const Time& t) { return t.sec == -kUnixToInternal && t.nsec == 0; }

// The nanoseconds are never negative, so instants before 1970 round down: sec = -1 with nsec =
// 999000000 gives -1000 + 999 = -1. Results too large for 64 bits wrap, here and in the two
// functions below.
std::int64_t TimeUnixMilli(const Time& t) { return WAdd(WMul(t.sec, 1000), t.nsec / 1000000); }
std::int64_t TimeUnixMicro(const Time& t) { return WAdd(WMul(t.sec, 1000000), t.nsec / 1000); }
std::int64_t TimeUnixNano(const Time& t) { return WAdd(WMul(t.sec, kSecond), t.nsec); }

void AppendTimeGoString(std::string& out, const Time& t) {
  const Civil c = ToCivil(t);
  out.append("time.Date(");
  AppendDec(out, c.year);
  out.append(", time.");
  AppendMonthName(out, c.month);
  for (const std::int64_t v : {std::int64_t{c.day}, std::int64_t{c.hour}, std::int64_t{c.minute},
                               std::int64_t{c.second}, std::int64_t{t.nsec}}) {
    out.append(", ");
    AppendDec(out, v);
  }
  out.append(", ");
  AppendLocationGoSyntax(out, LocationOf(t));
  out.push_back(')');
}

void AppendLocationGoSyntax(std::string& out, const Location& loc) {
  switch (loc.kind) {
    case TimeLoc::kUtc:
      out.append("time.UTC");
      return;
    case TimeLoc::kLocal:
      out.append("time.Local");
      return;
    case TimeLoc::kFixed:
      break;
  }
  // The name quoted byte by byte: zone names are ASCII.
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("time.Location(\"");
  // A null name is written as an empty one. The unsigned byte keeps values from 0x80 up positive,
  // which the range test and the index into kHex rely on.
  for (const char* p = loc.name != nullptr ? loc.name : ""; *p != '\0'; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x20 || b >= 0x80) {
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      continue;
    }
    if (b == '"' || b == '\\') out.push_back('\\');
    out.push_back(*p);
  }
  out.append("\")");
}

bool AppendStrictRfc3339(std::string& out, const Time& t, std::string& err) {
  const Civil c = ToCivil(t);
  if (c.year < 0 || c.year > 9999) {
    err = "year outside of range [0,9999]";
    return false;
  }
  // Division truncates toward zero, so 86399 gives 23 and passes while -86400 gives -24 and is
  // refused.
  if (t.offset / 3600 >= 24 || t.offset / 3600 <= -24) {
    err = "timezone hour outside of range [0,23]";
    return false;
  }
  AppendRfc3339Nano(out, t);
  return true;
}

bool AppendTimeBinary(std::string& out, const Time& t, std::string& err) {
  std::uint8_t version = 1;
  std::int32_t offset_min = -1;  // UTC
  std::int32_t offset_sec = 0;
  if (t.loc() != TimeLoc::kUtc) {
    std::int32_t offset = t.offset;
    // Remainder and quotient both truncate toward zero and share a sign: -3630 becomes -60 minutes
    // and -30 seconds, which add up to the offset again.
    if (offset % 60 != 0) {
      version = 2;
      offset_sec = offset % 60;
    }
    offset /= 60;
    // Minutes must fit 16 bits, and -1 is taken as the mark for UTC, so offsets from -119 to -60
    // seconds are refused. A zone other than UTC with offset 0 writes 0 and stays distinct from
    // it.
    if (offset < -32768 || offset == -1 || offset > 32767) {
      err = "Time.MarshalBinary: unexpected zone offset";
      return false;
    }
    offset_min = offset;
  }
  const auto sec = static_cast<std::uint64_t>(Internal(t));
  const auto nsec = static_cast<std::uint32_t>(t.nsec);
  const auto off = static_cast<std::uint16_t>(offset_min);
  out.push_back(static_cast<char>(version));
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((sec >> shift) & 0xFF));
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((nsec >> shift) & 0xFF));
  out.push_back(static_cast<char>(off >> 8));
  out.push_back(static_cast<char>(off & 0xFF));
  if (version == 2) out.push_back(static_cast<char>(static_cast<std::uint8_t>(offset_sec)));
  return true;
}

void AppendDuration(std::string& out, std::int64_t d) {
  // Longest: "-2562047h47m16.854775808s".
  char buf[32];
  // The text is built from the end of the buffer backwards, because digits come out lowest first;
  // units are therefore written before their numbers, and the sign last.
  std::size_t w = sizeof buf;
  auto u = static_cast<std::uint64_t>(d);
  const bool neg = d < 0;
  // Negating as unsigned also works for kMinDuration, whose magnitude does not fit a signed 64-bit
  // number.
  if (neg) u = std::uint64_t{0} - u;
  if (u < static_cast<std::uint64_t>(kSecond)) {
    // Under a second: the largest unit below it that leaves a whole number (1.5ms, 2µs, 3ns).
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out.append("0s");
      return;
    }
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FracDigits(buf, w, u, prec);
    w = IntDigits(buf, w, u);
  } else {
    buf[--w] = 's';
    // Takes off nine decimal digits and leaves whole seconds in u. For 3723.5 s that is 3723,
    // which splits into 3 seconds, 2 minutes and 1 hour: "1h2m3.5s".
    w = FracDigits(buf, w, u, 9);
    // Whole seconds, then minutes and hours; days are not all of the same length.
    w = IntDigits(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = IntDigits(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = IntDigits(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::int64_t DurationTruncate(std::int64_t d, std::int64_t m) {
  if (m <= 0) return d;
  return d - d % m;
}

std::int64_t DurationRound(std::int64_t d, std::int64_t m) {
  if (m <= 0) return d;
  std::int64_t r = d % m;
  if (d < 0) {
    // Works with the magnitude of the remainder: for m = 5, d = -7 has r = 2 and gives -5, while d
    // = -8 has r = 3 and gives -10.
    r = -r;
    if (LessThanHalf(r, m)) return d + r;
    const std::int64_t d1 = WAdd(WSub(d, m), r);
    // Here r is at least half of m but below m, so the true result lies strictly below d; a d1
    // that does not has wrapped. The positive case mirrors this.
    return d1 < d ? d1 : kMinDuration;
  }
  if (LessThanHalf(r, m)) return d - r;
  const std::int64_t d1 = WSub(WAdd(d, m), r);
  return d1 > d ? d1 : kMaxDuration;
}

std::int64_t DurationAbs(std::int64_t d) {
  if (d >= 0) return d;
  return d == kMinDuration ? kMaxDuration : -d;
}

double DurationHours(std::int64_t d) {
  constexpr std::int64_t kHour = 3600 * kSecond;
  // Whole hours and the rest are converted apart, since a double cannot hold each nanosecond count
  // above 2^53 (about 104 days) exactly. 90 minutes gives 1 + 0.5; minutes and seconds work the
  // same way.
  return static_cast<double>(d / kHour) + static_cast<double>(d % kHour) / (60 * 60e9);
}

double DurationMinutes(std::int64_t d) {
  constexpr std::int64_t kMinute = 60 * kSecond;
  return static_cast<double>(d / kMinute) + static_cast<double>(d % kMinute) / (60 * 1e9);
}

double DurationSeconds(std::int64_t d) {
  return static_cast<double>(d / kSecond) + static_cast<double>(d % kSecond) / 1e9;
}

}  // namespace tmpl
