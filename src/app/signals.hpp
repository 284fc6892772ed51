#pragma once

// SIGINT handling: the first SIGINT cancels the run's context, later ones do nothing at all.

#include "support/sync.hpp"

namespace app {

// Blocks SIGINT in the calling thread (and so in every thread started after it) and restores
// its default disposition, so that it stays pending for the watcher even when the program was
// started with SIGINT ignored (as background jobs of a shell script are). Call in main before
// any other thread exists.
void BlockInterrupt();

// Starts the thread that waits for SIGINT and cancels `ctx` on the first one; it keeps taking
// later ones so that they have no effect. The thread lives until the process ends; `ctx` must
// live as long. Call after BlockInterrupt.
void WatchInterrupt(support::Context& ctx);

}  // namespace app
