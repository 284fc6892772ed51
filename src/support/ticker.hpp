#pragma once

// A periodic ticker without a thread of its own. Ticks fall due at start + k * period (k >= 1).
// At most one tick is pending: a tick that falls due while the owner is busy waits for it, and
// the ones after it are dropped, so a slow cycle delays the next one instead of causing a burst.
// The time of a tick is the moment it fell due, not the moment it was taken.
//
// Used by one thread only (the owner of the loop).

#include <chrono>

#include "support/sync.hpp"

namespace support {

class Ticker {
 public:
  // Starts the ticker now; the first tick falls due one `period` later. `period` must be > 0.
  explicit Ticker(Clock::duration period, Deadline start = Clock::now())
      : period_(period), start_(start), taken_at_(start) {}

  // The due time of the tick that the next Take() delivers: the first tick that fell (or falls)
  // due after the previous tick was taken. May lie in the past (a pending tick).
  Deadline Next() const {
    // First k >= 1 with start + k * period >= taken_at_.
    const auto since = taken_at_ - start_;
    auto k = since / period_;
    if (start_ + k * period_ < taken_at_ || k == 0) ++k;
    return start_ + k * period_;
  }

  // Marks the pending tick as taken at `now` (which must be at or after Next()); returns its due
  // time.
  Deadline Take(Deadline now = Clock::now()) {
    const Deadline due = Next();
    taken_at_ = now > due ? now : due;
    // A tick that falls due exactly when the previous one is taken belongs to the next period.
    if (taken_at_ == due) taken_at_ += Clock::duration(1);
    return due;
  }

  Clock::duration Period() const { return period_; }

 private:
  const Clock::duration period_;
  const Deadline start_;
  Deadline taken_at_;  // when the previous tick was taken (the start for the first)
};

}  // namespace support
