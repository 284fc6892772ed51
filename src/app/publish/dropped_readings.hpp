#pragma once

// The account of readings that could not be handed to the broker while the connection was
// down (QoS 0 keeps nothing for later), so that an outage is not silent at warning level.

#include <cstdint>
#include <mutex>

#include "support/error.hpp"

namespace app {

// Told the outcome of every publish of a run; shared by all hub workers, so that one outage is
// reported once for the program, not once per hub. Writes through the log facade at warning
// level: once when the first reading is dropped ("readings are dropped until the broker is
// back") and once when a reading goes out again, with how many were dropped meanwhile. Safe to
// call from any thread.
class DroppedReadings {
 public:
  // Records the outcome of one publish: any error means the reading did not reach the broker.
  void Outcome(const support::Error& err);

 private:
  // Protected by mu_, which is also held while the two lines are logged so that they come out
  // in order; the logger never calls back into this class.
  std::mutex mu_;
  std::uint64_t dropped_ = 0;  // since the outage began; 0 while readings go out
};

}  // namespace app
