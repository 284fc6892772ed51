#include "support/ticker.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

using std::chrono::milliseconds;

TEST(Ticker, TicksAtMultiplesOfThePeriodAndKeepsOnePending) {
  const Deadline t0{};  // a fixed origin keeps the arithmetic exact
  Ticker ticker(milliseconds(1000), t0);
  EXPECT_EQ(ticker.Next(), t0 + milliseconds(1000));

  // Taken on time: the next tick is one period later.
  EXPECT_EQ(ticker.Take(t0 + milliseconds(1000)), t0 + milliseconds(1000));
  EXPECT_EQ(ticker.Next(), t0 + milliseconds(2000));

  // A cycle that overruns by two and a half periods: the tick of 2 s stays pending with its
  // own time, the one of 3 s is dropped, and the next one falls due at 4 s.
  EXPECT_EQ(ticker.Take(t0 + milliseconds(3500)), t0 + milliseconds(2000));
  EXPECT_EQ(ticker.Next(), t0 + milliseconds(4000));

  // Slightly late: still the tick of 4 s, then 5 s.
  EXPECT_EQ(ticker.Take(t0 + milliseconds(4010)), t0 + milliseconds(4000));
  EXPECT_EQ(ticker.Next(), t0 + milliseconds(5000));
}

}  // namespace
}  // namespace support
