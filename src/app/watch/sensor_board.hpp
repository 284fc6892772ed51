#pragma once

// What the watch view knows: every sensor seen with its channels (latest value, minimum and
// maximum since the start, recent values), when it last reported and how often it reports,
// and the latest payload of every topic whose messages are not readings. Pure: the caller
// passes the time of each message and of each question, so tests choose the clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/watch/record_recognition.hpp"

namespace app::watch {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// Bounds against a broker that sends without end: what is beyond them is not kept.
inline constexpr std::size_t kMaxSensors = 512;
inline constexpr std::size_t kMaxOtherTopics = 64;
inline constexpr std::size_t kMaxRecent = 256;       // values kept per channel for its sparkline
inline constexpr std::size_t kMaxKeptPayload = 512;  // bytes of another topic's payload kept
inline constexpr std::size_t kMaxKeptTopic = 256;

// A sensor goes stale when its last reading is older than this many of its intervals.
inline constexpr int kStaleIntervals = 3;

struct ChannelState {
  std::uint32_t number = 0;  // 0 when the messages name the channel only
  std::string name;
  std::string unit;
  std::optional<double> latest;  // empty: the latest reading is not a number
  std::optional<double> min;     // over the numbers since the start
  std::optional<double> max;
  std::deque<double> recent;  // oldest first; NaN for a reading that is not a number
  std::optional<TimePoint> last;
};

struct SensorState {
  std::uint32_t serial = 0;
  std::string name;
  TimePoint last{};
  std::string last_time;  // the time written in the last record, if it had one
  // The latest time between two readings of one channel; empty until a channel reported twice.
  std::optional<Duration> interval;
  // Keyed so that numbered channels come in their order, then named ones by name.
  std::map<std::string, ChannelState> channels;

  // Whether the last reading is older than kStaleIntervals intervals at `now`. A sensor whose
  // interval is not known yet is never stale.
  bool Stale(TimePoint now) const;
};

struct OtherTopic {
  std::string payload;   // the latest one, cut to kMaxKeptPayload (at a character boundary)
  std::size_t size = 0;  // its full size
  TimePoint last{};
};

class SensorBoard {
 public:
  // Takes one message arrived at `now`: a reading updates its sensor, anything else its topic.
  void Take(std::string_view topic, std::string_view payload, TimePoint now);
  void TakeReading(const SensorReading& reading, TimePoint now);

  const std::map<std::uint32_t, SensorState>& Sensors() const { return sensors_; }  // by serial
  const std::map<std::string, OtherTopic>& Others() const { return others_; }

 private:
  std::map<std::uint32_t, SensorState> sensors_;
  std::map<std::string, OtherTopic> others_;
};

}  // namespace app::watch
