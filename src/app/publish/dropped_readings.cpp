/*
 * Folds publish outcomes into one warning at each edge of an outage, with the drop count as the
 * only state.
 */
#include "app/publish/dropped_readings.hpp"

#include "support/log.hpp"

namespace app {

void DroppedReadings::Outcome(const support::Error& err) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (err) {
    if (dropped_ == 0) {
      support::log::Warnf(
          "broker connection lost ({}): readings are dropped until the broker is back", err);
    }
    ++dropped_;
    return;
  }
  if (dropped_ > 0) {
    support::log::Warnf("broker is back: {} {} dropped while it was away", dropped_,
                        dropped_ == 1 ? "reading was" : "readings were");
    // Back to zero, so the next failure opens a new outage and warns again.
    dropped_ = 0;
  }
}

}  // namespace app
