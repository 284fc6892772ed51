#pragma once

// The signals that ask the program to stop: SIGINT (Ctrl-C), SIGTERM (`kill`, a service
// manager, a container stopping) and SIGHUP (the terminal or SSH session went away). The first
// one cancels the run's context, which ends the program as normally as the end of its work
// does; a second one ends the process at once, by that signal.

#include <atomic>
#include <thread>

#include "support/sync.hpp"

namespace app {

// Blocks the stop signals in the calling thread (and so in every thread started after it) and
// restores the default disposition of SIGINT and SIGTERM, so that they stay pending for the
// watcher even when the program was started with them ignored (as background jobs of a shell
// script are for SIGINT). A SIGHUP ignored at start stays ignored and is not watched: that is
// how `nohup` asks a program to outlive its terminal. Call in main before any other thread
// exists.
void BlockStopSignals();

// The thread that waits for the stop signals: it cancels a context on the first one and ends
// the process, by that signal, on any later one. Create after BlockStopSignals; `ctx` must
// outlive it. The destructor ends the thread and joins it; the signals then stay blocked and
// pending, so one sent during the rest of the exit does nothing.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(support::Context& ctx);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace app
