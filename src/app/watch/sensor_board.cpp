/*
 * Sorts arriving messages into sensors and other topics and keeps bounded state for both. Take
 * hands a recognised payload to TakeReading, which finds or creates the sensor and its channels;
 * other payloads replace their topic's entry. There is no lock here, so callers that share a board
 * between threads have to guard it.
 */
#include "app/watch/sensor_board.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "support/json_writer.hpp"

namespace app::watch {

namespace {

std::string ChannelKey(const ChannelReading& c) {
  if (c.channel != 0) {
    char key[16];
    // Zero padding makes text order equal number order: "#0000000002" sorts before "#0000000010".
    // '#' sorts before '~', which puts numbered channels ahead of named ones.
    std::snprintf(key, sizeof key, "#%010u", static_cast<unsigned>(c.channel));
    return key;
  }
  return "~" + c.name;
}

std::string_view Cut(std::string_view s, std::size_t n) {
  return s.size() > n ? s.substr(0, support::Utf8Cut(s, n)) : s;
}

}  // namespace

bool SensorState::Stale(TimePoint now) const {
  return interval && now - last > kStaleIntervals * *interval;
}

void SensorBoard::Take(std::string_view topic, std::string_view payload, TimePoint now) {
  if (auto reading = RecognizeReading(topic, payload)) {
    TakeReading(*reading, now);
    return;
  }
  topic = Cut(topic, kMaxKeptTopic);
  auto it = others_.find(std::string(topic));
  if (it == others_.end()) {
    // When the map is full a new topic is dropped, while topics already held go on updating.
    if (others_.size() == kMaxOtherTopics) return;
    it = others_.emplace(std::string(topic), OtherTopic{}).first;
  }
  it->second.payload.assign(Cut(payload, kMaxKeptPayload));
  it->second.size = payload.size();
  it->second.last = now;
}

void SensorBoard::TakeReading(const SensorReading& reading, TimePoint now) {
  auto it = sensors_.find(reading.serial);
  if (it == sensors_.end()) {
    if (sensors_.size() == kMaxSensors) return;
    it = sensors_.emplace(reading.serial, SensorState{}).first;
    it->second.serial = reading.serial;
  }
  SensorState& s = it->second;
  // The same record again (one message per channel, each with the whole record).
  if (!reading.time.empty() && reading.time == s.last_time) return;
  s.last_time = reading.time;
  if (!reading.name.empty()) s.name = reading.name;
  s.last = now;
  for (const ChannelReading& r : reading.channels) {
    const std::string key = ChannelKey(r);
    auto c = s.channels.find(key);
    if (c == s.channels.end()) {
      if (s.channels.size() == kMaxChannels) continue;
      c = s.channels.emplace(key, ChannelState{}).first;
      c->second.number = r.channel;
    }
    ChannelState& ch = c->second;
    if (!r.name.empty()) ch.name = r.name;
    if (!r.unit.empty()) ch.unit = r.unit;
    // Measured per channel, so the gap between messages for different channels does not count as
    // an interval. The comparison also skips a channel listed twice in one reading, where both
    // times are equal.
    if (ch.last && now > *ch.last) s.interval = now - *ch.last;
    ch.last = now;
    ch.latest = r.value;
    if (r.value) {
      if (!ch.min || *r.value < *ch.min) ch.min = r.value;
      if (!ch.max || *r.value > *ch.max) ch.max = r.value;
    }
    // NaN holds the reading's place in the series, so the sparkline can mark it.
    ch.recent.push_back(r.value.value_or(std::numeric_limits<double>::quiet_NaN()));
    if (ch.recent.size() > kMaxRecent) ch.recent.pop_front();
  }
}

}  // namespace app::watch
