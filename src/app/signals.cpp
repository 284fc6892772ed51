#include "app/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace app {
namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockInterrupt() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // An ignored signal is discarded when it is sent, blocked or not: with the default
  // disposition restored it stays pending until the watcher takes it.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

void WatchInterrupt(support::Context& ctx) {
  // Detached on purpose: the handling must stay installed until the process ends, so that a
  // second SIGINT during shutdown is taken here and does nothing.
  std::thread([&ctx] {
    const sigset_t set = InterruptSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      ctx.Cancel();
    }
  }).detach();
}

}  // namespace app
