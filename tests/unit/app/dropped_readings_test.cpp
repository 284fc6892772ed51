/*
 * Feeds DroppedReadings a sequence of publish outcomes and compares the lines that reach the log,
 * where an empty error means a delivered reading and any other a lost one.
 */
#include "app/publish/dropped_readings.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"

namespace app {
namespace {

class DroppedReadingsTest : public ::testing::Test {
 protected:
  // Must exist before the first outcome, as it records only what is logged while it lives.
  testing::LogCapture logger_;
};

const support::Error kNotConnected = support::Error::New("not connected");

TEST_F(DroppedReadingsTest, OneLineWhenTheOutageStartsAndOneWithTheCountWhenItEnds) {
  DroppedReadings drops;
  drops.Outcome({});
  EXPECT_TRUE(logger_.Lines().empty());
  for (int i = 0; i < 3; ++i) drops.Outcome(kNotConnected);
  drops.Outcome({});
  drops.Outcome({});
  // The count starts afresh with each outage: this one reports 1 reading, not 4, and in the
  // singular.
  drops.Outcome(kNotConnected);
  drops.Outcome({});
  EXPECT_EQ(logger_.Lines(),
            (std::vector<std::string>{
                "WARN: broker connection lost (not connected): readings are dropped until the "
                "broker is back",
                "WARN: broker is back: 3 readings were dropped while it was away",
                "WARN: broker connection lost (not connected): readings are dropped until the "
                "broker is back",
                "WARN: broker is back: 1 reading was dropped while it was away"}));
}

// Several hub workers publish at once: the outage is still told once, and every drop counted.
TEST_F(DroppedReadingsTest, SharedByWorkersReportsAnOutageOnce) {
  DroppedReadings drops;
  {
    // The jthreads join when the vector leaves this block, so all 4 * 100 = 400 failures are
    // counted before the success below ends the outage.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&drops] {
        for (int i = 0; i < 100; ++i) drops.Outcome(kNotConnected);
      });
    }
  }
  drops.Outcome({});
  const std::vector<std::string> lines = logger_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "WARN: broker is back: 400 readings were dropped while it was away");
}

}  // namespace
}  // namespace app
