#include "support/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_queue.hpp"

namespace support {
namespace {

using std::chrono::milliseconds;

TEST(Signal, ClosesOnceAndWakesAllWaiters) {
  Signal s;
  EXPECT_FALSE(s.Wait(After(milliseconds(5))));
  std::jthread a([&] { EXPECT_TRUE(s.Wait()); });
  std::jthread b([&] { EXPECT_TRUE(s.Wait()); });
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(s.IsClosed());
}

TEST(Context, CancelGivesTheSharedError) {
  Context ctx;
  EXPECT_TRUE(ctx.Err().IsOk());
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled));
  EXPECT_TRUE(ctx.Err().Same(ctx.Err()));
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
}

TEST(WaitAny, ReportsTheFirstReadySourceOrTimeout) {
  Signal a;
  Signal b;
  testing::TestQueue<int> queue;
  EXPECT_EQ(WaitAny({&a, &b, &queue}, After(milliseconds(5))), -1);
  std::jthread sender([&] { queue.Push(1); });
  EXPECT_EQ(WaitAny({&a, nullptr, &queue}), 2);
  b.Close();
  EXPECT_EQ(WaitAny({&a, &b}), 1);
}

// A set stays registered between its waits: time-outs leave it usable, and a source that
// becomes ready between two waits, or during one from another thread, ends the next wait.
TEST(WaitSet, WaitsAgainAndAgainOnTheSameSources) {
  Signal a;
  Signal b;
  WaitSet set({&a, nullptr, &b});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set.Wait(After(milliseconds(2))), -1);
  std::jthread closer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    b.Close();
  });
  EXPECT_EQ(set.Wait(), 2);
  EXPECT_EQ(set.Wait(After(milliseconds(2))), 2);
  a.Close();
  EXPECT_EQ(set.Wait(), 0);
}

// A source that becomes ready just as the waiter goes to sleep must still wake it: a ping-pong
// in which every item is sent only once the previous one was answered, so that each is the last
// one the waiting set can hear of. A lost wake-up shows as a wait that runs into its deadline.
TEST(WaitSet, NoWakeUpIsLostBetweenTheCheckAndTheSleep) {
  constexpr int kRounds = 3000;
  testing::TestQueue<int> ping;
  testing::TestQueue<int> pong;
  Signal stop;
  WaitSet set({&stop, &ping});
  std::jthread player([&] {
    int back = 0;
    for (int i = 0; i < kRounds; ++i) {
      ping.Push(i);
      if (!pong.Pop(back, After(std::chrono::seconds(10)))) return;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(set.Wait(After(std::chrono::seconds(10))), 1) << "in round " << i;
    int value = -1;
    ASSERT_TRUE(ping.TryPop(value));
    EXPECT_EQ(value, i);
    pong.Push(value);
  }
}

}  // namespace
}  // namespace support
