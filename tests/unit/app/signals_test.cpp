#include "app/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace app {
namespace {

// The handling changes the process's signal state for good, so each case runs in a child
// process: the child reports through its exit status, or ends by a signal.
struct Outcome {
  int status = -1;  // the exit status, or -1
  int signal = 0;   // the signal that ended the child, or 0
};

template <typename Body>
Outcome InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

// Sends `sig` to the whole process and waits (generously) for the watcher to cancel `ctx`.
void StopAndWait(int sig, support::Context& ctx) {
  kill(getpid(), sig);
  if (!ctx.Done().Wait(support::After(std::chrono::seconds(20)))) _exit(10);
}

// Waits for a signal to end the process; exits with 11 if none does.
[[noreturn]] void AwaitDeath() {
  for (int i = 0; i < 200; ++i) usleep(100 * 1000);
  _exit(11);
}

TEST(StopSignals, FirstCancelsSecondEndsTheProcessByItself) {
  const struct {
    int first;
    int second;
  } cases[] = {{SIGINT, SIGINT},   {SIGTERM, SIGTERM}, {SIGHUP, SIGHUP},
               {SIGINT, SIGTERM},  {SIGTERM, SIGHUP},  {SIGHUP, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << strsignal(c.first) << ", then " << strsignal(c.second));
    const Outcome o = InChild([&c] {
      BlockStopSignals();
      support::Context ctx;
      StopSignalWatcher watcher(ctx);
      StopAndWait(c.first, ctx);
      kill(getpid(), c.second);
      AwaitDeath();
    });
    EXPECT_EQ(o.signal, c.second);
  }
}

TEST(StopSignals, AfterTheWatcherIsJoinedTheyDoNothing) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const Outcome o = InChild([sig] {
      BlockStopSignals();
      support::Context ctx;
      {
        StopSignalWatcher watcher(ctx);
        StopAndWait(sig, ctx);
      }
      kill(getpid(), sig);
      usleep(10 * 1000);
    });
    EXPECT_EQ(o.status, 0);
  }
}

TEST(StopSignals, CaughtAlsoWhenStartedIgnored) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const Outcome o = InChild([sig] {
      signal(sig, SIG_IGN);
      BlockStopSignals();
      support::Context ctx;
      StopSignalWatcher watcher(ctx);
      StopAndWait(sig, ctx);
      kill(getpid(), sig);
      AwaitDeath();
    });
    EXPECT_EQ(o.signal, sig);
  }
}

// Started under nohup: the terminal going away must not end the program.
TEST(StopSignals, HangupIgnoredAtStartStaysIgnored) {
  const Outcome o = InChild([] {
    signal(SIGHUP, SIG_IGN);
    BlockStopSignals();
    support::Context ctx;
    StopSignalWatcher watcher(ctx);
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    if (sigismember(&blocked, SIGHUP)) _exit(12);
    // Ignored and not blocked: discarded as it is sent, so the watcher never sees it.
    kill(getpid(), SIGHUP);
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGHUP) || ctx.Done().IsClosed()) _exit(13);
    // SIGTERM is still the first stop signal, and the second ends the process.
    StopAndWait(SIGTERM, ctx);
    kill(getpid(), SIGTERM);
    AwaitDeath();
  });
  EXPECT_EQ(o.signal, SIGTERM);
}

}  // namespace
}  // namespace app
