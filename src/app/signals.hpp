#pragma once

// SIGINT handling: the first SIGINT cancels the run's context, later ones do nothing at all.

#include <atomic>
#include <thread>

#include "support/sync.hpp"

namespace app {

// Blocks SIGINT in the calling thread (and so in every thread started after it) and restores
// its default disposition, so that it stays pending for the watcher even when the program was
// started with SIGINT ignored (as background jobs of a shell script are). Call in main before
// any other thread exists.
void BlockInterrupt();

// The thread that waits for SIGINT and cancels a context on the first one; it keeps taking
// later ones so that they have no effect. Create after BlockInterrupt; `ctx` must outlive it.
// The destructor ends the thread and joins it; SIGINT then stays blocked and pending, so an
// interrupt during the rest of the shutdown still does nothing.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(support::Context& ctx);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace app
