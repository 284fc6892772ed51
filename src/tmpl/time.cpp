/*
 * Converts instants, held as Unix seconds plus nanoseconds and a zone offset, to calendar fields
 * and text, and parses RFC 3339 times back. Layouts are sample dates: NextChunk finds the next
 * piece such as "2006" or "Jan", and AppendElement writes the matching field of the Civil value
 * that ToCivil computed. AppendTimeFormat scans its layout on every call, while TimeLayout scans
 * once and replays the stored pieces, so both give the same text for a layout. The local zone is
 * looked up separately for each instant, because its offset can change during the year.
 */
#include "tmpl/time.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "support/rfc3339.hpp"

namespace tmpl {

namespace {

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
// Sunday comes first to match Civil::weekday, where 0 is Sunday.
constexpr std::string_view kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

// Division rounding toward minus infinity, where plain `/` rounds toward zero. FloorDiv(-1, 86400)
// is -1, not 0, so the second before the epoch falls on the day before it.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day comes last and does not
  // shift the months before it. For z = 0 the steps below give era 4, doe 135080, yoe 369, doy 306
  // and mp 10, hence 1 January, with the year raised from 1969 to 1970.
  z += 719468;
  // 146097 days make a 400-year Gregorian cycle. Rounding down keeps doe within 0 .. 146096 for
  // dates before year 0 too.
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days that have passed before dividing by 365, which leaves a year of the
  // cycle in 0 .. 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March = 0. The factor 153 is the length of five months from March on,
  // 31+30+31+30+31, so integer division reproduces the uneven month lengths without a table.
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year but belong to the next civil year.
  if (m <= 2) ++y;
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days before each month in a common year; ToCivil adds the leap day itself for months after
// February.
constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Appends `v` (>= 0) with at least `width` digits, zero-padded.
void AppendInt(std::string& out, std::int64_t v, int width) {
  // The sign does not count toward `width`: -5 with width 4 gives "-0005". Years before 0 take
  // this path.
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  // The digits are collected lowest first and copied out backwards. Running the body at least once
  // makes 0 come out as "0" even with width 0.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Needs `v` in 0 .. 99; a larger value would give a first character that is not a digit.
void Append2(std::string& out, int v) {
  const char b[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  out.append(b, 2);
}

// The kinds of layout element. TimeLayout stores them as int in its pieces and casts them back. A
// new kind needs a case in AppendElement, since its default branch treats whatever is left as a
// zone offset.
enum Std : int {
  kNone = 0,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step of a layout scan: copy `prefix_len` characters as they stand, write the element, then
// continue `prefix_len + len` characters further on.
struct Chunk {
  std::size_t prefix_len;  // literal text before the element
  Std std;
  std::size_t len;  // length of the element in the layout
  int digits = 0;   // fractional seconds: number of digits
  char sep = '.';   // fractional seconds: separator
};

// Keeps "Jan" and "Mon" from matching inside longer words: in "Month" the letter after "Mon" is
// lowercase, so the word stays literal text.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool HasAt(std::string_view s, std::size_t i, std::string_view what) {
  if (s.size() < i + what.size()) return false;
  for (std::size_t k = 0; k < what.size(); ++k) {
    if (s[i + k] != what[k]) return false;
  }
  return true;
}

// Finds the first layout element in `layout`; std == kNone when there is none.
Chunk NextChunk(std::string_view layout) {
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const char c = layout[i];
    switch (c) {
      // Where one element begins with another, the longer is tried first here and in the cases
      // below; otherwise "January" would be read as "Jan" followed by literal text.
      case 'J':
        if (HasAt(layout, i, "Jan")) {
          if (HasAt(layout, i, "January")) return {i, kLongMonth, 7};
          if (!StartsWithLower(layout.substr(i + 3))) return {i, kMonth, 3};
        }
        break;
      case 'M':
        if (HasAt(layout, i, "Mon")) {
          if (HasAt(layout, i, "Monday")) return {i, kLongWeekDay, 6};
          if (!StartsWithLower(layout.substr(i + 3))) return {i, kWeekDay, 3};
        }
        if (HasAt(layout, i, "MST")) return {i, kTZ, 3};
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit less one, so the order matters: "01" is the month, "04"
          // the minute and "06" the two-digit year.
          static constexpr Std k0x[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                        kZeroMinute, kZeroSecond, kYear};
          return {i, k0x[layout[i + 1] - '1'], 2};
        }
        if (HasAt(layout, i, "002")) return {i, kZeroYearDay, 3};
        break;
      case '1':
        // "15" is the 24-hour clock and has to be tested before a lone "1", which is the month.
        if (i + 1 < layout.size() && layout[i + 1] == '5') return {i, kHour, 2};
        return {i, kNumMonth, 1};
      case '2':
        if (HasAt(layout, i, "2006")) return {i, kLongYear, 4};
        return {i, kDay, 1};
      case '_':
        if (i + 1 < layout.size() && layout[i + 1] == '2') {
          // "_2006" is a literal underscore followed by the year.
          if (HasAt(layout, i + 1, "2006")) return {i + 1, kLongYear, 4};
          return {i, kUnderDay, 2};
        }
        if (HasAt(layout, i, "__2")) return {i, kUnderYearDay, 3};
        break;
      case '3':
        return {i, kHour12, 1};
      case '4':
        return {i, kMinute, 1};
      case '5':
        return {i, kSecond, 1};
      case 'P':
        if (i + 1 < layout.size() && layout[i + 1] == 'M') return {i, kPM, 2};
        break;
      case 'p':
        if (i + 1 < layout.size() && layout[i + 1] == 'm') return {i, kpm, 2};
        break;
      case '-':
        // The forms with seconds come before their own prefixes "-0700" and "-07:00", and the bare
        // "-07" comes last, since it begins all the others.
        if (HasAt(layout, i, "-070000")) return {i, kNumSecondsTz, 7};
        if (HasAt(layout, i, "-07:00:00")) return {i, kNumColonSecondsTZ, 9};
        if (HasAt(layout, i, "-0700")) return {i, kNumTZ, 5};
        if (HasAt(layout, i, "-07:00")) return {i, kNumColonTZ, 6};
        if (HasAt(layout, i, "-07")) return {i, kNumShortTZ, 3};
        break;
      case 'Z':
        if (HasAt(layout, i, "Z070000")) return {i, kISO8601SecondsTZ, 7};
        if (HasAt(layout, i, "Z07:00:00")) return {i, kISO8601ColonSecondsTZ, 9};
        if (HasAt(layout, i, "Z0700")) return {i, kISO8601TZ, 5};
        if (HasAt(layout, i, "Z07:00")) return {i, kISO8601ColonTZ, 6};
        if (HasAt(layout, i, "Z07")) return {i, kISO8601ShortTZ, 3};
        break;
      case '.':
      case ',':
        // A run of 0s or 9s after the separator, not followed by another digit.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A digit after the run means this is no fraction. In "15.04.05" the dot before "04"
          // stays literal and "04" is then found as the minute.
          if (!(j < layout.size() && layout[j] >= '0' && layout[j] <= '9')) {
            Chunk k{i, ch == '0' ? kFracSecond0 : kFracSecond9, j - i};
            // Counts the run without its separator, while `len` includes it: ".000" has 3 digits
            // and length 4.
            k.digits = static_cast<int>(j - (i + 1));
            k.sep = c;
            return k;
          }
        }
        break;
      default:
        break;
    }
  }
  // With no element left, the whole remaining text is the prefix, so callers copy the tail before
  // they stop.
  return {layout.size(), kNone, 0};
}

// Writes the separator and the leading digits of the nanoseconds, cut off rather than rounded. For
// 120000000, a run of nine 9s gives ".12" and ".000" gives ".120". Needs `nsec` in 0 .. 999999999.
void AppendNano(std::string& out, std::int32_t nsec, const Chunk& k) {
  const bool trim = k.std == kFracSecond9;
  // Nanoseconds have nine digits, so a longer run in the layout writes no more than nine.
  int n = k.digits > 9 ? 9 : k.digits;
  if (trim && (n == 0 || nsec == 0)) return;
  char digits[9];
  std::int32_t v = nsec;
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  if (trim) {
    while (n > 0 && digits[n - 1] == '0') --n;
    // The kept digits can all be zero although `nsec` is not, as with 5000 under ".999"; then the
    // separator is dropped too.
    if (n == 0) return;
  }
  out.push_back(k.sep);
  out.append(digits, static_cast<std::size_t>(n));
}

// Writes the offset in the form `std` asks for. The ISO8601 kinds turn offset 0 into "Z", while
// the Num kinds write it as digits, such as "+0000".
void AppendZone(std::string& out, const Time& t, Std std) {
  const bool iso = std == kISO8601TZ || std == kISO8601ColonTZ || std == kISO8601SecondsTZ ||
                   std == kISO8601ShortTZ || std == kISO8601ColonSecondsTZ;
  if (t.offset == 0 && iso) {
    out.push_back('Z');
    return;
  }
  // Whole minutes east of UTC. The sign is written once and the parts are then taken from the
  // magnitude: -12600 seconds is -210 minutes, written "-0330" or "-03:30".
  int zone = t.offset / 60;
  int abs = t.offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    abs = -abs;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  if (std == kISO8601ColonTZ || std == kNumColonTZ || std == kISO8601ColonSecondsTZ ||
      std == kNumColonSecondsTZ) {
    out.push_back(':');
  }
  // The short forms stop after the hours, so "-07" shows an offset of +05:30 as "+05".
  if (std != kNumShortTZ && std != kISO8601ShortTZ) AppendInt(out, zone % 60, 2);
  if (std == kISO8601SecondsTZ || std == kNumSecondsTz || std == kNumColonSecondsTZ ||
      std == kISO8601ColonSecondsTZ) {
    if (std == kNumColonSecondsTZ || std == kISO8601ColonSecondsTZ) out.push_back(':');
    AppendInt(out, abs % 60, 2);
  }
}

}  // namespace

Time TimeUtc(std::int64_t sec, std::int32_t nsec) {
  return Time{sec, nsec, 0, "UTC", TimeLoc::kUtc};
}

LocalZone LookupLocalZone(std::int64_t sec) {
  // Where time_t has 32 bits, an instant outside its range takes the zone of the same moment
  // a whole number of 28-year cycles closer: between 1901 and 2099 the calendar, and with it
  // every rule of the "last Sunday in March" kind, repeats every 28 years.
  if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
    // This is 10227 days, exactly 1461 weeks, so the shifted moment keeps its weekday as well as
    // its date.
    constexpr std::int64_t kCycle = 883612800;  // 28 years of 365.25 days
    // Both bounds lie a day inside the 32-bit range, which leaves room for the zone offset to be
    // applied.
    constexpr std::int64_t kLo = std::int64_t{INT32_MIN} + 86400;
    constexpr std::int64_t kHi = std::int64_t{INT32_MAX} - 86400;
    if (sec > kHi) {
      // One cycle more than the whole cycles in the excess, which lands below kHi in a single
      // step: kHi + 1 moves back by one cycle.
      sec -= ((sec - kHi) / kCycle + 1) * kCycle;
    } else if (sec < kLo) {
      sec += ((kLo - sec) / kCycle + 1) * kCycle;
    }
  }
  std::tm tm{};
  const auto tt = static_cast<std::time_t>(sec);
  // Beyond what the C library can convert, the zone is taken as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return LocalZone{0, "UTC", false};
  // glibc keeps the abbreviation texts for the life of the process.
  return LocalZone{static_cast<std::int32_t>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : "",
                   tm.tm_isdst > 0};
}

// The offset and zone name are those in force at `sec`, so summer and winter instants of one zone
// can differ.
Time TimeLocal(std::int64_t sec, std::int32_t nsec) {
  const LocalZone z = LookupLocalZone(sec);
  return Time{sec, nsec, z.offset, z.zone, TimeLoc::kLocal};
}

// Offset and name are carried only for a fixed zone. For UTC and local time TimeIn works them out
// again from the kind, and the local offset depends on the instant anyway.
Location LocationOf(const Time& t) {
  if (t.loc() == TimeLoc::kFixed)
    return Location{TimeLoc::kFixed, t.offset, t.zone != nullptr ? t.zone : ""};
  return Location{t.loc(), 0, ""};
}

// Keeps the instant and changes only how it is shown. For a fixed zone the name is handed on as a
// pointer, so its text must outlive the returned time.
Time TimeIn(const Time& t, const Location& loc) {
  switch (loc.kind) {
    case TimeLoc::kUtc:
      return TimeUtc(t.sec, t.nsec);
    case TimeLoc::kLocal:
      return TimeLocal(t.sec, t.nsec);
    case TimeLoc::kFixed:
      break;
  }
  return Time{t.sec, static_cast<std::int32_t>(t.nsec), loc.offset, loc.name, TimeLoc::kFixed};
}

std::string LocalZoneName() {
  const char* tz = std::getenv("TZ");
  // Without TZ the system's zone applies; without that, UTC.
  if (tz == nullptr) return access("/etc/localtime", R_OK) == 0 ? "Local" : "UTC";
  std::string_view name = tz;
  // POSIX allows a leading ':' in TZ; it is not part of the zone's name.
  if (!name.empty() && name[0] == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return "UTC";
  if (name == "/etc/localtime") return "Local";
  return std::string(name);
}

void AppendLocationName(std::string& out, const Location& loc) {
  switch (loc.kind) {
    case TimeLoc::kUtc:
      out.append("UTC");
      return;
    case TimeLoc::kLocal:
      out.append(LocalZoneName());
      return;
    case TimeLoc::kFixed:
      break;
  }
  if (loc.name != nullptr) out.append(loc.name);
}

Time TimeNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Rounding down keeps the nanoseconds in 0 .. 999999999 even for a clock before 1970: -1 ns
  // becomes second -1 with 999999999 ns.
  return TimeLocal(FloorDiv(ns, 1000000000),
                   static_cast<std::int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
}

// Adds the offset to the instant and splits the sum into days and seconds of the day. With offset
// 0, second -1 gives day -1 and 86399 seconds, which is 1969-12-31 23:59:59.
Civil ToCivil(const Time& t) {
  // Wrapping, as for every sum of instants that templates can push to the ends of the range.
  const auto local =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(t.sec) +
                                static_cast<std::uint64_t>(static_cast<std::int64_t>(t.offset)));
  const std::int64_t days = FloorDiv(local, 86400);
  // 0 .. 86399; computed modulo 2^64, since days * 86400 may lie below the range.
  const auto secs = static_cast<std::int64_t>(static_cast<std::uint64_t>(local) -
                                              static_cast<std::uint64_t>(days) * 86400);
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // Counts from 1, with the leap day added only after February: 1 March 2024 is 59 + 1 + 1 = 61.
  c.yday = kDaysBefore[c.month - 1] + c.day + ((c.month > 2 && IsLeap(c.year)) ? 1 : 0);
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  return c;
}

namespace {

// Shows an out-of-range number as unsigned: month 13 reads "%!Month(13)", and -1 reads as
// 18446744073709551615.
void AppendBadName(std::string& out, std::string_view type, std::int64_t v) {
  out.append("%!").append(type).push_back('(');
  out.append(std::to_string(static_cast<std::uint64_t>(v)));
  out.push_back(')');
}

}  // namespace

void AppendMonthName(std::string& out, std::int64_t month) {
  if (month >= 1 && month <= 12) {
    out.append(kMonths[month - 1]);
  } else {
    AppendBadName(out, "Month", month);
  }
}

void AppendWeekdayName(std::string& out, std::int64_t weekday) {
  if (weekday >= 0 && weekday <= 6) {
    out.append(kDays[weekday]);
  } else {
    AppendBadName(out, "Weekday", weekday);
  }
}

namespace {

// Appends element `k` (not kNone) of a layout for `t`, whose civil date and time are `c`.
void AppendElement(std::string& out, const Time& t, const Civil& c, const Chunk& k) {
  switch (k.std) {
    case kYear:
      // The remainder of a negative year is negative, so it is moved into 0 .. 99 as Append2
      // requires: year -1 gives 99.
      Append2(out, static_cast<int>(((c.year % 100) + 100) % 100));
      break;
    case kLongYear:
      AppendInt(out, c.year, 4);
      break;
    case kMonth:
      out.append(kMonths[c.month - 1].substr(0, 3));
      break;
    case kLongMonth:
      out.append(kMonths[c.month - 1]);
      break;
    case kNumMonth:
      AppendInt(out, c.month, 0);
      break;
    case kZeroMonth:
      Append2(out, c.month);
      break;
    case kWeekDay:
      out.append(kDays[c.weekday].substr(0, 3));
      break;
    case kLongWeekDay:
      out.append(kDays[c.weekday]);
      break;
    case kDay:
      AppendInt(out, c.day, 0);
      break;
    case kUnderDay:
      if (c.day < 10) out.push_back(' ');
      AppendInt(out, c.day, 0);
      break;
    case kZeroDay:
      Append2(out, c.day);
      break;
    case kUnderYearDay:
      // Pads with spaces to three columns, where kZeroYearDay pads with zeros.
      if (c.yday < 100) {
        out.push_back(' ');
        if (c.yday < 10) out.push_back(' ');
      }
      AppendInt(out, c.yday, 0);
      break;
    case kZeroYearDay:
      AppendInt(out, c.yday, 3);
      break;
    case kHour:
      Append2(out, c.hour);
      break;
    case kHour12: {
      // Midnight and noon both leave 0 and are shown as 12; 13 becomes 1.
      int hr = c.hour % 12;
      if (hr == 0) hr = 12;
      AppendInt(out, hr, 0);
      break;
    }
    case kZeroHour12: {
      int hr = c.hour % 12;
      if (hr == 0) hr = 12;
      Append2(out, hr);
      break;
    }
    case kMinute:
      AppendInt(out, c.minute, 0);
      break;
    case kZeroMinute:
      Append2(out, c.minute);
      break;
    case kSecond:
      AppendInt(out, c.second, 0);
      break;
    case kZeroSecond:
      Append2(out, c.second);
      break;
    case kPM:
      out.append(c.hour >= 12 ? "PM" : "AM");
      break;
    case kpm:
      out.append(c.hour >= 12 ? "pm" : "am");
      break;
    case kTZ:
      if (t.zone != nullptr && t.zone[0] != '\0') {
        out.append(t.zone);
      } else {
        // No name known for this zone: write the offset as -0700.
        AppendZone(out, t, kNumTZ);
      }
      break;
    case kFracSecond0:
    case kFracSecond9:
      AppendNano(out, t.nsec, k);
      break;
    default:
      // Handles the numeric zone kinds, which AppendZone tells apart.
      AppendZone(out, t, k.std);
      break;
  }
}

}  // namespace

// The civil fields are computed once for the whole layout. Each element found has a length above
// zero, so every round shortens the layout and the loop ends.
void AppendTimeFormat(std::string& out, const Time& t, std::string_view layout) {
  const Civil c = ToCivil(t);
  while (!layout.empty()) {
    const Chunk k = NextChunk(layout);
    out.append(layout.data(), k.prefix_len);
    if (k.std == kNone) break;
    AppendElement(out, t, c, k);
    layout.remove_prefix(k.prefix_len + k.len);
  }
}

// Pieces record where their literal text starts in `layout_`. "15:04" gives the hour with no
// literal text, then the minute with the literal ":" at offset 2; the scan stops there without a
// kNone piece, which is added only for trailing text.
TimeLayout::TimeLayout(std::string_view layout)
    : layout_(layout), rfc3339_nano_(layout == "2006-01-02T15:04:05.999999999Z07:00") {
  std::string_view rest = layout_;
  std::size_t at = 0;
  while (!rest.empty()) {
    const Chunk k = NextChunk(rest);
    pieces_.push_back(Piece{at, k.prefix_len, static_cast<int>(k.std), k.len, k.digits, k.sep});
    if (k.std == kNone) break;
    at += k.prefix_len + k.len;
    rest.remove_prefix(k.prefix_len + k.len);
  }
}

// The RFC 3339 layout goes to its dedicated writer, which gives the same text without walking the
// pieces.
void TimeLayout::Append(std::string& out, const Time& t) const {
  if (rfc3339_nano_) {
    AppendRfc3339Nano(out, t);
    return;
  }
  const Civil c = ToCivil(t);
  for (const Piece& p : pieces_) {
    out.append(layout_, p.lit_start, p.lit_len);
    if (p.std == kNone) break;
    // AppendElement does not read the two lengths; the digits and separator matter, because
    // AppendNano needs them for fractions.
    Chunk k{p.lit_len, static_cast<Std>(p.std), p.len};
    k.digits = p.digits;
    k.sep = p.sep;
    AppendElement(out, t, c, k);
  }
}

void AppendTimeString(std::string& out, const Time& t) {
  // Scanned once, on the first call, and only read afterwards. C++ makes this initialization run
  // once even when threads race to it. A time without a zone name shows its offset twice, since
  // the MST element falls back to it.
  static const TimeLayout kLayout("2006-01-02 15:04:05.999999999 -0700 MST");
  kLayout.Append(out, t);
}

void AppendRfc3339Nano(std::string& out, const Time& t) {
  const Civil c = ToCivil(t);
  // Years of four digits have a fixed width of 19 characters and are built in one buffer. Others
  // go through AppendInt, which can write a sign or more digits.
  if (c.year >= 0 && c.year <= 9999) {
    char b[19];
    auto y = static_cast<int>(c.year);
    b[0] = static_cast<char>('0' + y / 1000);
    b[1] = static_cast<char>('0' + y / 100 % 10);
    b[2] = static_cast<char>('0' + y / 10 % 10);
    b[3] = static_cast<char>('0' + y % 10);
    b[4] = '-';
    b[5] = static_cast<char>('0' + c.month / 10);
    b[6] = static_cast<char>('0' + c.month % 10);
    b[7] = '-';
    b[8] = static_cast<char>('0' + c.day / 10);
    b[9] = static_cast<char>('0' + c.day % 10);
    b[10] = 'T';
    b[11] = static_cast<char>('0' + c.hour / 10);
    b[12] = static_cast<char>('0' + c.hour % 10);
    b[13] = ':';
    b[14] = static_cast<char>('0' + c.minute / 10);
    b[15] = static_cast<char>('0' + c.minute % 10);
    b[16] = ':';
    b[17] = static_cast<char>('0' + c.second / 10);
    b[18] = static_cast<char>('0' + c.second % 10);
    out.append(b, sizeof b);
  } else {
    AppendInt(out, c.year, 4);
    out.push_back('-');
    Append2(out, c.month);
    out.push_back('-');
    Append2(out, c.day);
    out.push_back('T');
    Append2(out, c.hour);
    out.push_back(':');
    Append2(out, c.minute);
    out.push_back(':');
    Append2(out, c.second);
  }
  // A trimmed fraction of up to nine digits, so whole seconds show none. The lengths stay 0
  // because AppendNano does not use them.
  Chunk frac{0, kFracSecond9, 0};
  frac.digits = 9;
  AppendNano(out, t.nsec, frac);
  AppendZone(out, t, kISO8601ColonTZ);
}

// Keeps the offset written in the text instead of converting to UTC or local time, and quotes the
// input in the error when it does not parse.
support::Result<Time> ParseRfc3339(std::string_view s) {
  const auto t = support::ParseRfc3339(s, support::Rfc3339Syntax::kLenient);
  if (!t) return support::Error::Format("cannot parse {:?} as RFC 3339 time", s);
  return Time{t->unix_seconds, t->nanos, t->offset, ""};
}

}  // namespace tmpl
