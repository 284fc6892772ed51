#pragma once

// What the watch view makes of one message: a reading of a sensor in one of the forms this
// program publishes, or nothing it knows. Pure: the payload is untrusted and only read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::watch {

// One channel's reading. `value` is empty when the reading is not a number (a null value, a
// text): the view shows that instead of a number.
struct ChannelReading {
  std::uint32_t channel = 0;  // the record's channel number (1, 2, ...)
  std::string name;           // may be empty
  std::string unit;           // may be empty
  std::optional<double> value;
};

// A reading of a sensor: every channel of a whole record, or the one channel of a per-channel
// message. `name` is empty when the message does not carry it.
struct SensorReading {
  std::uint32_t serial = 0;
  std::string name;
  // The record's time as written, empty when the message has none: with --msg-per-channel the
  // default template repeats the whole record in each channel's message, and the same time
  // tells that they are one reading.
  std::string time;
  std::vector<ChannelReading> channels;
};

// Larger payloads are never taken for readings (a record of many channels stays far below).
inline constexpr std::size_t kMaxRecordPayload = 16 * 1024;
// Channels beyond this many in one record are left out.
inline constexpr std::size_t kMaxChannels = 64;
// Names and units are cut to this many bytes (at a character boundary).
inline constexpr std::size_t kMaxLabel = 48;

// Recognises:
// - the whole record, of the default value template or of --value-as-json: a JSON object with
//   "serial" and "values" (objects with "channel", "name", "unit", "value"), on any topic;
// - one channel's object (--value-as-json --msg-per-channel): {"channel":N,...,"value":V},
//   whose serial comes from the topic;
// - a plain number on a per-channel topic: the topic names the serial, and the level after it
//   the channel ("VEQ-ZarnSensor/700002/Temperature", ".../SN700002/Ch1").
// A topic names the serial in its first level that is a number, or "SN" and a number.
// Anything else, or a payload over kMaxRecordPayload, gives nothing.
std::optional<SensorReading> RecognizeReading(std::string_view topic, std::string_view payload);

}  // namespace app::watch
