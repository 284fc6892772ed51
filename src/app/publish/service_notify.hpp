#pragma once

// Tells systemd how the program is doing, when systemd started it as a notify service (with
// NOTIFY_SOCKET in its environment): ready once the broker connection is up and the hub
// listener runs, and alive, at half the watchdog period systemd asks for (WATCHDOG_USEC), only
// while every part that must keep going shows recent progress. A wedged program is then
// restarted by systemd; a hub that stops answering is no wedge, its worker ends and the listener
// opens the hub anew. Without NOTIFY_SOCKET nothing is sent and no thread is started.
//
// Threads: the notifier owns its watchdog thread, started by Ready and joined by Stopping (or the
// destructor).

#include <functional>
#include <thread>
#include <vector>

#include "support/sync.hpp"

namespace app {

class ServiceNotifier {
 public:
  // Whether a part of the program has made progress within the last `within`. Called from the
  // watchdog thread, once per period.
  using ProgressCheck = std::function<bool(support::Clock::duration within)>;

  ServiceNotifier() = default;
  ~ServiceNotifier() { Stopping(); }
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Says READY=1 and, when systemd watches the program, starts pinging its watchdog while every
  // one of `checks` passes. Call once.
  void Ready(std::vector<ProgressCheck> checks);
  // Says STOPPING=1 (once, and only after Ready) and ends the pinging.
  void Stopping();

 private:
  void watch(support::Clock::duration period);

  std::vector<ProgressCheck> checks_;
  bool ready_ = false;
  support::Context stop_;
  std::thread watchdog_;
};

}  // namespace app
