/*
 * Feeds a SensorBoard topics, payloads and arrival times through Take and checks the state it
 * builds: sensors by serial number with their channels, and other topics apart. The time between
 * distinct readings gives the interval, from which Stale decides. Times are passed in, so no test
 * waits for the clock.
 */
#include "app/watch/sensor_board.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "watch_records.hpp"

namespace app::watch {
namespace {

using namespace std::chrono_literals;

using testing::Record;
using testing::t0;

TEST(SensorBoard, ChannelsKeepLatestRangeAndRecentValues) {
  SensorBoard b;
  b.Take("VEQ-ZarnSensor/7", Record(7, "a", "20"), t0);
  b.Take("VEQ-ZarnSensor/7", Record(7, "b", "null"), t0 + 1s);
  b.Take("VEQ-ZarnSensor/7", Record(7, "c", "-3"), t0 + 2s);
  b.Take("VEQ-ZarnSensor/7", Record(7, "d", "12"), t0 + 3s);
  ASSERT_EQ(b.Sensors().size(), 1U);
  const SensorState& s = b.Sensors().at(7);
  ASSERT_EQ(s.channels.size(), 1U);
  const ChannelState& c = s.channels.begin()->second;
  EXPECT_EQ(c.name, "Temperature");
  EXPECT_EQ(c.unit, "°C");
  EXPECT_EQ(c.latest, 12);
  EXPECT_EQ(c.min, -3);
  EXPECT_EQ(c.max, 20);
  ASSERT_EQ(c.recent.size(), 4U);
  // The null reading holds its place in recent as NaN but takes no part in min and max, which are
  // -3 and 20.
  EXPECT_TRUE(std::isnan(c.recent[1]));
  EXPECT_EQ(s.interval, Duration(1s));
}

TEST(SensorBoard, StaleAfterThreeObservedIntervals) {
  SensorBoard b;
  b.Take("VEQ-ZarnSensor/7", Record(7, "a", "1"), t0);
  // One reading: no interval, never stale.
  EXPECT_FALSE(b.Sensors().at(7).Stale(t0 + 1h));
  b.Take("VEQ-ZarnSensor/7", Record(7, "b", "1"), t0 + 2s);
  const SensorState& s = b.Sensors().at(7);
  // The interval is 2s, so the limit is 3 * 2s = 6s after the last reading at t0 + 2s. Exactly 6s
  // is still fresh, 1ms more is stale.
  EXPECT_FALSE(s.Stale(t0 + 2s + 6s));
  EXPECT_TRUE(s.Stale(t0 + 2s + 6s + 1ms));
  // A new reading makes it fresh again.
  b.Take("VEQ-ZarnSensor/7", Record(7, "c", "1"), t0 + 20s);
  EXPECT_FALSE(b.Sensors().at(7).Stale(t0 + 21s));
}

TEST(SensorBoard, TheSameRecordPerChannelIsOneReading) {
  // --msg-per-channel with the default template: each channel's message repeats the record.
  SensorBoard b;
  b.Take("VEQ-ZarnSensor/7", Record(7, "a", "1"), t0);
  // The repeated record time marks this as the same reading; if it counted, the four calls would
  // leave four recent values instead of two.
  b.Take("VEQ-ZarnSensor/7", Record(7, "a", "1"), t0 + 1ms);
  b.Take("VEQ-ZarnSensor/7", Record(7, "b", "2"), t0 + 1s);
  b.Take("VEQ-ZarnSensor/7", Record(7, "b", "2"), t0 + 1s + 1ms);
  const SensorState& s = b.Sensors().at(7);
  EXPECT_EQ(s.interval, Duration(1s));
  EXPECT_EQ(s.channels.begin()->second.recent.size(), 2U);
}

TEST(SensorBoard, PerChannelMessagesBuildOneSensorSortedBySerial) {
  SensorBoard b;
  b.Take("VEQ-ZarnSensor/9/Humidity", "40", t0);
  // This payload has no serial, so the 9 comes from the topic, as for the bare number above.
  b.Take("VEQ-ZarnSensor/9", R"({"channel":2,"name":"Pressure","unit":"hPa","value":1000})", t0);
  b.Take("VEQ-ZarnSensor/3", Record(3, "a", "1"), t0);
  ASSERT_EQ(b.Sensors().size(), 2U);
  EXPECT_EQ(b.Sensors().begin()->first, 3U);
  const SensorState& s = b.Sensors().at(9);
  ASSERT_EQ(s.channels.size(), 2U);
  // Numbered channels first, then named ones.
  EXPECT_EQ(s.channels.begin()->second.name, "Pressure");
  EXPECT_EQ(s.channels.rbegin()->second.name, "Humidity");
}

TEST(SensorBoard, OtherMessagesKeepTheLatestPayloadBounded) {
  SensorBoard b;
  b.Take("VEQ-ZarnSensor/status", "online", t0);
  b.Take("VEQ-ZarnSensor/status", std::string(10000, 'x'), t0 + 1s);
  ASSERT_EQ(b.Others().size(), 1U);
  const OtherTopic& o = b.Others().at("VEQ-ZarnSensor/status");
  EXPECT_EQ(o.payload.size(), kMaxKeptPayload);
  EXPECT_EQ(o.size, 10000U);
  // Twice as many new topics as the board keeps: the count stops at the limit.
  for (std::size_t i = 0; i < 2 * kMaxOtherTopics; ++i) b.Take("t/" + std::to_string(i), "x", t0);
  EXPECT_EQ(b.Others().size(), kMaxOtherTopics);
}

}  // namespace
}  // namespace app::watch
