#include "app/publish/ha_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/common/options.hpp"
#include "app/publish/acquisition.hpp"
#include "app/publish/ha_units.hpp"
#include "app/publish/measurement_fill.hpp"

namespace app {

namespace {

// The value template for channel `number`. A one-channel payload may share its topic with the
// other channels' payloads: the template then renders nothing for them, which Home Assistant
// ignores for a measurement.
std::string ValueTemplate(PayloadShape shape, std::uint8_t number) {
  if (shape == PayloadShape::kChannelObject) {
    return fmt::format(
        "{{% if value_json['channel'] == {} %}}{{{{ value_json['value'] }}}}{{% endif %}}", number);
  }
  return fmt::format("{{{{ value_json['values'][{}]['value'] }}}}", number - 1);
}

std::string UniqueId(std::uint32_t serial, std::uint8_t number) {
  return fmt::format("zarn_{}_{}", serial, number);
}

using Json = nlohmann::ordered_json;  // members stay in the order they are set

// Which program sent a config, as Home Assistant recommends that every config says.
Json Origin(const DiscoveryOptions& options) {
  Json origin = {{"name", "zarn-mqtt"}};
  if (!options.sw_version.empty()) origin["sw_version"] = options.sw_version;
  return origin;
}

std::string Dump(const Json& config) {
  // The texts come from the sensor and need not be UTF-8: a byte that is not becomes U+FFFD.
  return config.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ConfigPayload(const DiscoveryOptions& options, const DiscoverySensor& sensor,
                          const DiscoveryChannel& ch) {
  const std::string serial = std::to_string(sensor.serial);
  Json config = {
      {"name", ch.name.empty() ? fmt::format("Channel {}", ch.number) : ch.name},
      {"unique_id", UniqueId(sensor.serial, ch.number)},
      {"state_topic", ch.state_topic},
      {"value_template", ValueTemplate(options.shape, ch.number)},
  };
  const HaUnit unit = HaUnitFor(ch.unit, ch.symbol, ch.name);
  if (!unit.unit.empty()) config["unit_of_measurement"] = unit.unit;
  if (!unit.device_class.empty()) config["device_class"] = unit.device_class;
  config["state_class"] = unit.state_class;
  if (const auto places = DisplayPrecision(ch.fmt)) config["suggested_display_precision"] = *places;
  config["expire_after"] = ExpireAfterSeconds(sensor.interval);
  if (!options.status_topic.empty()) {
    // Available only while both the program and this sensor say so.
    config["availability"] = Json::array(
        {{{"topic", options.status_topic}}, {{"topic", options.status_topic + "/" + serial}}});
    config["availability_mode"] = "all";
  }
  Json device = {
      {"identifiers", Json::array({"zarn_" + serial})},
      {"name", sensor.name.empty() ? serial : sensor.name + " " + serial},
  };
  if (!sensor.manufacturer.empty()) device["manufacturer"] = sensor.manufacturer;
  if (!sensor.name.empty()) device["model"] = sensor.name;
  if (!sensor.sw_version.empty()) device["sw_version"] = sensor.sw_version;
  device["serial_number"] = serial;
  if (!options.status_topic.empty()) device["via_device"] = GatewayId(options.status_topic);
  config["device"] = std::move(device);
  config["origin"] = Origin(options);
  return Dump(config);
}

}  // namespace

std::vector<RetainedMessage> DiscoveryConfigs(const DiscoveryOptions& options,
                                              const DiscoverySensor& sensor) {
  std::vector<RetainedMessage> out;
  out.reserve(sensor.channels.size());
  for (const DiscoveryChannel& ch : sensor.channels) {
    out.push_back({options.prefix + "/sensor/" + UniqueId(sensor.serial, ch.number) + "/config",
                   ConfigPayload(options, sensor, ch)});
  }
  return out;
}

std::optional<RetainedMessage> GatewayConfig(const DiscoveryOptions& options) {
  if (options.status_topic.empty()) return std::nullopt;
  const std::string id = GatewayId(options.status_topic);
  // No availability of its own: "offline" is its state, which Home Assistant shows as
  // disconnected rather than as unknown.
  Json config = {
      {"name", "Connection"},
      {"unique_id", id},
      {"state_topic", options.status_topic},
      {"payload_on", kOnline},
      {"payload_off", kOffline},
      {"device_class", "connectivity"},
      {"entity_category", "diagnostic"},
  };
  Json device = {
      {"identifiers", Json::array({id})},
      {"name", "zarn-mqtt " + options.status_topic},
      {"model", "zarn-mqtt"},
  };
  if (!options.sw_version.empty()) device["sw_version"] = options.sw_version;
  config["device"] = std::move(device);
  config["origin"] = Origin(options);
  return RetainedMessage{options.prefix + "/binary_sensor/" + id + "/config", Dump(config)};
}

std::string GatewayId(std::string_view status_topic) {
  // Home Assistant takes only letters, digits, '_' and '-' in the discovery topic's object id.
  std::string id = "zarn_gateway_";
  for (const char c : status_topic) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    id += plain ? c : '_';
  }
  return id;
}

PayloadShape ShapeOf(const AcquireSettings& acquire) {
  return acquire.value_as_json && acquire.msg_per_channel ? PayloadShape::kChannelObject
                                                          : PayloadShape::kRecord;
}

namespace {

// The topic of each channel's readings, in channel order, for a reading of `dev` with the
// counter and flags of `reading` made at `stamp`: rendered as the readings' topics are (the JSON
// payload spares running the value template).
support::Result<std::vector<std::string>> StateTopics(const zarndevice::ZarnDevice& dev,
                                                      const record::MessageTemplates& templates,
                                                      const AcquireSettings& acquire,
                                                      zarnbus::ReadCurrentData reading,
                                                      const tmpl::Time& stamp) {
  record::jsonMeas meas = NewMeas(dev);
  reading.Value.assign(dev.NbChannels, 0.0F);
  fillMeas(meas, dev, reading, stamp);
  std::string topic;
  std::string payload;
  const auto render = [&] {
    return RenderPublishable(templates, meas, record::ValueAsJson::kYes, topic, payload);
  };
  if (!acquire.msg_per_channel) {
    if (support::Error err = render()) return err;
  }
  std::vector<std::string> topics;
  for (const record::jsonValue& v : meas.Values) {
    if (acquire.msg_per_channel) {
      meas.Ch = &v;
      if (support::Error err = render()) return err;
    }
    topics.push_back(topic);
  }
  return topics;
}

// Whether the topics change from one reading to the next: two readings that differ in the
// counter, in every flag and in every field of the time give other topics (or fail).
bool TopicPerReading(const zarndevice::ZarnDevice& dev, const record::MessageTemplates& templates,
                     const AcquireSettings& acquire) {
  // 2001-02-03 04:05:06.007 and 2013-11-10 19:28:37.918 UTC: another year, month, day,
  // weekday, hour, minute, second and fraction.
  const auto one =
      StateTopics(dev, templates, acquire, {1, 0x1, {}}, tmpl::TimeLocal(981173106, 7'008'009));
  const auto two =
      StateTopics(dev, templates, acquire, {14, 0xE, {}}, tmpl::TimeLocal(1384111717, 918'273'645));
  return !one.ok() || !two.ok() || *one != *two;
}

}  // namespace

support::Result<DiscoverySensor> DescribeSensor(const zarndevice::ZarnDevice& dev,
                                                const record::MessageTemplates& templates,
                                                const AcquireSettings& acquire,
                                                support::Duration interval) {
  DiscoverySensor s;
  s.serial = dev.Serial;
  s.name = dev.Name;
  s.sw_version = fmt::format("{}.{}", dev.Description.SwMajor, dev.Description.SwMinor);
  s.interval = interval;

  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto topics = StateTopics(
      dev, templates, acquire, {},
      tmpl::TimeLocal(now / 1'000'000'000, static_cast<std::int32_t>(now % 1'000'000'000)));
  if (!topics.ok()) return topics.error();
  for (std::size_t k = 0; k < topics->size(); ++k) {
    const auto i = static_cast<std::uint8_t>(k);
    s.channels.push_back({static_cast<std::uint8_t>(i + 1), dev.ChName(i), dev.ChSymbol(i),
                          dev.ChUnit(i), dev.ChFmt(i), (*topics)[k]});
  }
  s.topic_per_reading = TopicPerReading(dev, templates, acquire);
  return s;
}

std::optional<int> DisplayPrecision(std::string_view fmt) {
  // "%" [flags] [width] ["." precision] conversion
  if (fmt.size() < 2 || fmt.front() != '%') return std::nullopt;
  std::size_t i = 1;
  while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos) ++i;
  while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) ++i;
  int places = -1;
  if (i < fmt.size() && fmt[i] == '.') {
    ++i;
    places = 0;
    while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
      places = std::min(places * 10 + (fmt[i] - '0'), 99);
      ++i;
    }
  }
  if (i + 1 != fmt.size()) return std::nullopt;
  switch (fmt[i]) {
    case 'f':
    case 'F':
      return places < 0 ? 6 : places;
    case 'd':
    case 'i':
    case 'u':
      return 0;
    default:
      return std::nullopt;
  }
}

std::int64_t ExpireAfterSeconds(support::Duration interval) {
  // In seconds before multiplying: the longest interval, tripled, would overflow nanoseconds.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(interval).count();
  return std::max<std::int64_t>(seconds * 3, 10);
}

}  // namespace app
