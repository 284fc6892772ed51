#include "app/publish/service_notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;

// A datagram socket in place of the service manager's, named by NOTIFY_SOCKET for the test's
// length, with a watchdog period of 100 ms (pings every 50 ms).
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "/tmp/zarn-notify-test-" + std::to_string(::getpid());
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "100000", 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  std::vector<std::string> Received() {
    std::vector<std::string> got;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof(buf), 0)) > 0;) got.emplace_back(buf, n);
    return got;
  }

  static void WaitFor(const std::atomic<int>& calls, int n) {
    for (int i = 0; i < 2000 && calls.load() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(calls.load(), n);
  }

  std::string path_;
  int fd_ = -1;
};

TEST_F(NotifyTest, PingsOnlyWhileEveryPartMakesProgress) {
  std::atomic<int> calls{0};
  std::atomic<bool> progress{true};
  {
    ServiceNotifier n;
    n.Ready({[&](support::Clock::duration within) {
               EXPECT_EQ(within, 50ms);  // half the watchdog period
               ++calls;
               return true;
             },
             [&](support::Clock::duration) { return progress.load(); }});
    WaitFor(calls, 3);
    std::vector<std::string> got = Received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "READY=1");
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], "WATCHDOG=1");

    // One part stuck: no more pings, although the other still passes its check.
    progress = false;
    const int before = calls.load();
    WaitFor(calls, before + 2);  // the check that may have raced with the change, and one more
    (void)Received();
    WaitFor(calls, calls.load() + 3);
    EXPECT_EQ(Received(), std::vector<std::string>{});
  }
  EXPECT_EQ(Received(), std::vector<std::string>{"STOPPING=1"});
}

TEST_F(NotifyTest, NothingWithoutNotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");
  std::atomic<int> calls{0};
  {
    ServiceNotifier n;
    n.Ready({[&](support::Clock::duration) {
      ++calls;
      return true;
    }});
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(calls.load(), 0);  // no watchdog thread either
  EXPECT_EQ(Received(), std::vector<std::string>{});
}

}  // namespace
}  // namespace app
