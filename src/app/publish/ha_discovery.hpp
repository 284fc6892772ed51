#pragma once

// Home Assistant's MQTT discovery: one retained config message per sensor channel, from which
// Home Assistant makes a sensor entity on a device, reading the channel's value out of the
// messages the program publishes anyway; and, with a status topic, the program itself as a
// device with one connectivity entity, through which every sensor's device is reached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/render.hpp"
#include "support/duration.hpp"
#include "support/error.hpp"
#include "zarndevice/device.hpp"

namespace app {

struct AcquireSettings;

// What a status topic says: the program (or a sensor) is there, or is not.
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

// How a reading's payload carries a channel's value, which decides the value template.
enum class PayloadShape {
  kRecord,         // the whole record: {"values":[...]} with channel N at index N - 1
  kChannelObject,  // one channel: {"channel":N,...,"value":V} (--value-as-json --msg-per-channel)
};

// One channel as discovery describes it.
struct DiscoveryChannel {
  std::uint8_t number = 0;  // 1-based, as in the payloads
  std::string name;
  std::string symbol;
  std::string unit;
  std::string fmt;          // the channel's printf-style display format
  std::string state_topic;  // the topic its readings go to
};

// One identified sensor as discovery describes it.
struct DiscoverySensor {
  std::uint32_t serial = 0;
  std::string name;              // the sensor's own name; may be empty
  std::string sw_version;        // "major.minor" of its firmware
  std::string manufacturer;      // as its hub's USB descriptor says; may be empty
  support::Duration interval{};  // the interval it is measured at, after adjustment
  std::vector<DiscoveryChannel> channels;
  // The topic template gives another topic for another reading (it uses the counter, the time
  // or the flags), while Home Assistant keeps reading the state topic rendered here.
  bool topic_per_reading = false;
};

struct DiscoveryOptions {
  std::string prefix;  // the discovery prefix, "homeassistant" by default
  PayloadShape shape = PayloadShape::kRecord;
  std::string status_topic;  // the availability topic; empty for none
  std::string sw_version;    // the program's version, for the origin of every config
};

// A message for the broker to keep.
struct RetainedMessage {
  std::string topic;
  std::string payload;
};

// The config messages of every channel of `sensor`, in channel order.
std::vector<RetainedMessage> DiscoveryConfigs(const DiscoveryOptions& options,
                                              const DiscoverySensor& sensor);

// The config of the program's own device: a connectivity binary sensor on the status topic.
// None without a status topic.
std::optional<RetainedMessage> GatewayConfig(const DiscoveryOptions& options);

// The identifier of the program's device, which every sensor's device names as the one it is
// reached through: made from the status topic, which is the program's own on the broker.
std::string GatewayId(std::string_view status_topic);

// The sensor behind `dev` for discovery: its texts, and each channel's state topic rendered by
// the topic template as the readings' topics are (with the channel set in per-channel mode).
// A topic template that fails here fails for the readings too: its error is returned.
support::Result<DiscoverySensor> DescribeSensor(const zarndevice::ZarnDevice& dev,
                                                const record::MessageTemplates& templates,
                                                const AcquireSettings& acquire,
                                                support::Duration interval);

// The payload shape the acquisition settings make.
PayloadShape ShapeOf(const AcquireSettings& acquire);

// The number of decimals a printf-style format shows ("%0.2f" gives 2, "%d" 0); none for the
// exponent and general forms, whose decimals are not places after the point.
std::optional<int> DisplayPrecision(std::string_view fmt);

// How long Home Assistant keeps a value without a newer one: three intervals, at least ten
// seconds, in whole seconds.
std::int64_t ExpireAfterSeconds(support::Duration interval);

}  // namespace app
