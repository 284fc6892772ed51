#include "app/acquisition_timing.hpp"

#include "tmpl/time.hpp"

namespace app {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Time stamps are rounded counting from the zero time, 0001-01-01 00:00:00 UTC.
constexpr std::int64_t kYearOneToUnix = tmpl::kZeroTimeToUnix;

}  // namespace

std::optional<support::Duration> AdjustedInterval(support::Duration interval,
                                                  support::Duration conversion,
                                                  support::Duration pause) {
  using std::chrono::milliseconds;
  const support::Duration need = conversion + pause;
  if (interval < need) {
    // (need + 50 ms) rounded to 100 ms with halves up: the next multiple strictly above `need`.
    const support::Duration step = milliseconds(100);
    const support::Duration x = need + milliseconds(50);
    support::Duration rounded = (x / step) * step;
    if (x - rounded >= step / 2) rounded += step;
    return rounded;
  }
  if (interval.count() == 0) return support::Duration(milliseconds(100));
  return std::nullopt;
}

UnixTime RoundTime(UnixTime t, support::Duration unit) {
  const std::int64_t d = unit.count();
  if (d <= 0) return t;
  // Nanoseconds since year one need more than 64 bits.
  __extension__ using Wide = __int128;
  const Wide since_year_one = (Wide{t.sec} + kYearOneToUnix) * kNanosPerSecond + Wide{t.nsec};
  const Wide rem = since_year_one % d;  // non-negative: year one lies before any clock reading
  Wide rounded = since_year_one - rem;
  if (rem + rem >= d) rounded += d;
  const Wide unix_ns = rounded - Wide{kYearOneToUnix} * kNanosPerSecond;
  Wide sec = unix_ns / kNanosPerSecond;
  Wide nsec = unix_ns % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    sec -= 1;
  }
  return UnixTime{static_cast<std::int64_t>(sec), static_cast<std::int32_t>(nsec)};
}

}  // namespace app
