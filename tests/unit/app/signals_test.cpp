#include "app/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace app {
namespace {

// The handling changes the process's signal state for good, so each case runs in a child
// process: the child reports through its exit status.
int InChild(bool start_ignored) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (start_ignored) signal(SIGINT, SIG_IGN);
    BlockInterrupt();
    support::Context ctx;
    {
      InterruptWatcher watcher(ctx);
      kill(getpid(), SIGINT);
      if (!ctx.Done().Wait(support::After(std::chrono::seconds(20)))) _exit(10);
      // Later interrupts have no effect: the process keeps running.
      kill(getpid(), SIGINT);
      kill(getpid(), SIGINT);
      usleep(100 * 1000);
    }
    // The watcher is joined; an interrupt now stays blocked and harmless.
    kill(getpid(), SIGINT);
    usleep(10 * 1000);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(Interrupt, FirstCancelsLaterOnesDoNothing) { EXPECT_EQ(InChild(false), 0); }

TEST(Interrupt, CaughtAlsoWhenStartedIgnored) { EXPECT_EQ(InChild(true), 0); }

}  // namespace
}  // namespace app
