#pragma once

// The arithmetic of the acquisition loop's timing: the interval a sensor can keep up with, and
// the rounding of a cycle's time stamp.

#include <chrono>
#include <cstdint>
#include <optional>

#include "support/duration.hpp"

namespace app {

// The longest acquisition interval: 100 years. The loop's time arithmetic is in signed 64-bit
// nanoseconds, which end about 292 years after their origin: the ticker adds the interval to
// the steady clock (counted from boot) and the time stamps add it to the wall clock (counted
// from 1970, so about 238 years are left). Up to 100 years, every such sum stays exact for any
// machine up less than a century and any wall clock before the year 2162, and every whole
// number of seconds that a sensor argument accepts (at most 2^31 - 1 s, about 68 years) is
// still allowed. A longer interval could only ever give its first reading.
inline constexpr support::Duration kMaxInterval = std::chrono::hours(24 * 365 * 100);

// The interval to use for a sensor with the given conversion and pause times, or nothing when
// `interval` can stay. An interval strictly below conversion + pause becomes the next multiple
// of 100 ms strictly above conversion + pause. An interval of zero (possible only when both
// times are zero) becomes 100 ms, since a ticker needs a positive period.
std::optional<support::Duration> AdjustedInterval(support::Duration interval,
                                                  support::Duration conversion,
                                                  support::Duration pause);

// How late a sensor's thread may be woken for its waits: a twentieth of the interval, at most
// 5 ms. The kernel may then serve the timers of several sensors with one wake-up of the machine,
// which at many sensors and short intervals is most of the program's cost. A reading taken that
// much later still falls within half of its time stamp's rounding unit (a tenth of the interval).
support::Duration WakeSlack(support::Duration interval);

// A point in time as seconds and nanoseconds since the Unix epoch.
struct UnixTime {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;  // 0 .. 999,999,999
};

// `t` rounded to the nearest multiple of `unit`, multiples counted from 0001-01-01 00:00:00 UTC
// and halves rounded up. A `unit` of zero or less leaves `t` unchanged.
UnixTime RoundTime(UnixTime t, support::Duration unit);

}  // namespace app
