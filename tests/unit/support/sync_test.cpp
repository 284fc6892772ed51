#include "support/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

TEST(Channel, BufferedKeepsOrderAndBlocksWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Send(3, After(milliseconds(5))), ChanStatus::kTimeout);
  int v = 0;
  ASSERT_TRUE(ch.TryReceive(v));
  EXPECT_EQ(v, 1);
  ASSERT_EQ(ch.Receive(v), ChanStatus::kOk);
  EXPECT_EQ(v, 2);
  EXPECT_FALSE(ch.TryReceive(v));
}

TEST(Channel, HandOverWaitsForTheReceiver) {
  Channel<std::string> ch(0);
  EXPECT_FALSE(ch.TrySend("nobody listens"));
  EXPECT_EQ(ch.Send("late", After(milliseconds(5))), ChanStatus::kTimeout);
  EXPECT_EQ(ch.Size(), 0u) << "a timed-out hand-over must not leave its item behind";

  std::jthread receiver([&] {
    std::string got;
    EXPECT_EQ(ch.Receive(got), ChanStatus::kOk);
    EXPECT_EQ(got, "hello");
  });
  EXPECT_EQ(ch.Send("hello"), ChanStatus::kOk);
}

TEST(Channel, CloseDrainsThenReportsClosed) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(5));
  ch.Close();
  EXPECT_EQ(ch.Send(6), ChanStatus::kClosed);
  int v = 0;
  EXPECT_EQ(ch.Receive(v), ChanStatus::kOk);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(ch.Receive(v), ChanStatus::kClosed);
}

TEST(Channel, StopSignalEndsWaits) {
  Channel<int> ch(0);
  Signal stop;
  std::jthread closer([&] { stop.Close(); });
  int v = 0;
  EXPECT_EQ(ch.Receive(v, kNoDeadline, &stop), ChanStatus::kStopped);
  EXPECT_EQ(ch.Send(1, kNoDeadline, &stop), ChanStatus::kStopped);
}

TEST(WaitAny, ReportsTheFirstReadySourceOrTimeout) {
  Signal a;
  Signal b;
  Channel<int> ch(1);
  EXPECT_EQ(WaitAny({&a, &b, &ch}, After(milliseconds(5))), -1);
  std::jthread sender([&] { ch.TrySend(1); });
  EXPECT_EQ(WaitAny({&a, nullptr, &ch}), 2);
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
  Channel<int> ping(1);
  Channel<int> pong(1);
  Signal stop;
  WaitSet set({&stop, &ping});
  std::jthread player([&] {
    int back = 0;
    for (int i = 0; i < kRounds; ++i) {
      ping.Send(i);
      if (pong.Receive(back, After(std::chrono::seconds(10))) != ChanStatus::kOk) return;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(set.Wait(After(std::chrono::seconds(10))), 1) << "in round " << i;
    int value = -1;
    ASSERT_TRUE(ping.TryReceive(value));
    EXPECT_EQ(value, i);
    pong.Send(value);
  }
}

TEST(WaitGroup, WaitsForAllTasks) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 3; ++i) {
    wg.Add();
    tasks.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace support
