#include "app/signals.hpp"

#include <pthread.h>
#include <signal.h>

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

InterruptWatcher::InterruptWatcher(support::Context& ctx)
    : thread_([this, &ctx] {
        const sigset_t set = InterruptSet();
        for (;;) {
          int sig = 0;
          if (sigwait(&set, &sig) != 0) continue;
          if (ending_.load(std::memory_order_acquire)) return;
          ctx.Cancel();
        }
      }) {}

InterruptWatcher::~InterruptWatcher() {
  // A SIGINT sent to the watcher thread alone wakes its sigwait, which then sees the flag.
  ending_.store(true, std::memory_order_release);
  pthread_kill(thread_.native_handle(), SIGINT);
  thread_.join();
}

}  // namespace app
