/*
 * Reports start, liveness and shutdown to systemd; Ready may start a thread that pings until
 * Stopping cancels and joins it.
 */
#include "app/publish/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>

namespace app {

void ServiceNotifier::Ready(std::vector<ProgressCheck> checks) {
  // sd_notify sends nothing (and says 0) when NOTIFY_SOCKET is not set.
  ready_ = sd_notify(0, "READY=1") > 0;
  if (!ready_) return;
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  checks_ = std::move(checks);
  const auto period = std::chrono::microseconds(usec / 2);
  // Started last, since the thread reads checks_ without a lock.
  watchdog_ = std::thread([this, period] { watch(period); });
}

void ServiceNotifier::Stopping() {
  stop_.Cancel();
  if (watchdog_.joinable()) watchdog_.join();
  if (ready_) {
    // Cleared so that the destructor's later call sends nothing.
    ready_ = false;
    sd_notify(0, "STOPPING=1");
  }
}

void ServiceNotifier::watch(support::Clock::duration period) {
  for (;;) {
    if (stop_.Done().Wait(support::After(period))) return;
    bool alive = true;
    // The call stands before alive, so later checks still run after one fails.
    for (const ProgressCheck& check : checks_) alive = check(period) && alive;
    if (alive) sd_notify(0, "WATCHDOG=1");
  }
}

}  // namespace app
