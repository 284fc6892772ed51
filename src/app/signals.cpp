#include "app/signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace app {
namespace {

bool Ignored(int sig) {
  struct sigaction old {};
  return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

void SetDefault(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// The stop signals as they are after BlockStopSignals: SIGHUP only when it is not ignored.
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (!Ignored(SIGHUP)) sigaddset(&set, SIGHUP);
  return set;
}

// Ends the process by `sig`, as if the program had never caught it: the exit status tells the
// parent which signal it was.
[[noreturn]] void DieBy(int sig) {
  SetDefault(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A signal that is ignored when it is sent may be discarded, blocked or not: with the default
  // disposition restored it stays pending until the watcher takes it.
  SetDefault(SIGINT);
  SetDefault(SIGTERM);
}

StopSignalWatcher::StopSignalWatcher(support::Context& ctx)
    : thread_([this, &ctx] {
        const sigset_t set = StopSet();
        bool stopping = false;
        for (;;) {
          int sig = 0;
          if (sigwait(&set, &sig) != 0) continue;
          if (ending_.load(std::memory_order_acquire)) return;
          if (stopping) DieBy(sig);
          stopping = true;
          ctx.Cancel();
        }
      }) {}

StopSignalWatcher::~StopSignalWatcher() {
  // A SIGINT sent to the watcher thread alone wakes its sigwait, which then sees the flag.
  ending_.store(true, std::memory_order_release);
  pthread_kill(thread_.native_handle(), SIGINT);
  thread_.join();
}

}  // namespace app
