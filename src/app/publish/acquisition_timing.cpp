#include "app/publish/acquisition_timing.hpp"

#include <algorithm>

#include "tmpl/time.hpp"
#include "tmpl/time_ops.hpp"

namespace app {

support::Duration WakeSlack(support::Duration interval) {
  return std::clamp<support::Duration>(interval / 20, support::Duration::zero(),
                                       std::chrono::milliseconds(5));
}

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
  // The nanoseconds since year one need more than 64 bits, and 32-bit targets have no wider
  // integer: the templates' Round already divides that count in two 64-bit halves, and it
  // rounds by the same rule (multiples counted from the zero time, halves up).
  const tmpl::Time rounded = tmpl::TimeRound(tmpl::TimeUtc(t.sec, t.nsec), unit.count());
  return UnixTime{rounded.sec, static_cast<std::int32_t>(rounded.nsec)};
}

}  // namespace app
