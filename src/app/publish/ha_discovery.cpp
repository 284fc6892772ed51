#include "app/publish/ha_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/common/options.hpp"
#include "app/publish/acquisition.hpp"
#include "app/publish/measurement_fill.hpp"

namespace app {

namespace {

// Units Home Assistant accepts for a device class, each of which says the class by itself.
constexpr std::pair<std::string_view, std::string_view> kClassOfUnit[] = {
    {"°C", "temperature"},
    {"°F", "temperature"},
    {"K", "temperature"},
    {"Pa", "pressure"},
    {"hPa", "pressure"},
    {"kPa", "pressure"},
    {"bar", "pressure"},
    {"mbar", "pressure"},
    {"mmHg", "pressure"},
    {"inHg", "pressure"},
    {"psi", "pressure"},
    {"V", "voltage"},
    {"mV", "voltage"},
    {"kV", "voltage"},
    {"A", "current"},
    {"mA", "current"},
    {"W", "power"},
    {"kW", "power"},
    {"VA", "apparent_power"},
    {"var", "reactive_power"},
    {"Hz", "frequency"},
    {"kHz", "frequency"},
    {"MHz", "frequency"},
    {"lx", "illuminance"},
    {"dBm", "signal_strength"},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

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

std::string ConfigPayload(const DiscoveryOptions& options, const DiscoverySensor& sensor,
                          const DiscoveryChannel& ch) {
  using Json = nlohmann::ordered_json;  // members stay in the order they are set
  const std::string serial = std::to_string(sensor.serial);
  Json config = {
      {"name", ch.name.empty() ? fmt::format("Channel {}", ch.number) : ch.name},
      {"unique_id", UniqueId(sensor.serial, ch.number)},
      {"state_topic", ch.state_topic},
      {"value_template", ValueTemplate(options.shape, ch.number)},
  };
  if (!ch.unit.empty()) config["unit_of_measurement"] = ch.unit;
  if (const std::string_view cls = DeviceClassFor(ch.unit, ch.symbol, ch.name); !cls.empty()) {
    config["device_class"] = cls;
  }
  config["state_class"] = "measurement";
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
  if (!sensor.name.empty()) device["model"] = sensor.name;
  if (!sensor.sw_version.empty()) device["sw_version"] = sensor.sw_version;
  device["serial_number"] = serial;
  config["device"] = std::move(device);
  // The texts come from the sensor and need not be UTF-8: a byte that is not becomes U+FFFD.
  return config.dump(-1, ' ', false, Json::error_handler_t::replace);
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

PayloadShape ShapeOf(const AcquireSettings& acquire) {
  return acquire.value_as_json && acquire.msg_per_channel ? PayloadShape::kChannelObject
                                                          : PayloadShape::kRecord;
}

support::Result<DiscoverySensor> DescribeSensor(const zarndevice::ZarnDevice& dev,
                                                const record::MessageTemplates& templates,
                                                const AcquireSettings& acquire,
                                                support::Duration interval) {
  DiscoverySensor s;
  s.serial = dev.Serial;
  s.name = dev.Name;
  s.sw_version = fmt::format("{}.{}", dev.Description.SwMajor, dev.Description.SwMinor);
  s.interval = interval;

  // The record as a reading of every channel fills it, for the topic template.
  record::jsonMeas meas = NewMeas(dev);
  zarnbus::ReadCurrentData blank;
  blank.Value.assign(dev.NbChannels, 0.0F);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  fillMeas(meas, dev, blank,
           tmpl::TimeLocal(now / 1'000'000'000, static_cast<std::int32_t>(now % 1'000'000'000)));

  // Rendered as the readings are; the JSON payload spares running the value template.
  std::string topic;
  std::string payload;
  const auto render = [&] {
    return RenderPublishable(templates, meas, record::ValueAsJson::kYes, topic, payload);
  };
  if (!acquire.msg_per_channel) {
    if (support::Error err = render()) return err;
  }
  for (const record::jsonValue& v : meas.Values) {
    if (acquire.msg_per_channel) {
      meas.Ch = &v;
      if (support::Error err = render()) return err;
    }
    s.channels.push_back({v.Number, v.Name, v.Symbol, v.Unit, v.Fmt, topic});
  }
  return s;
}

std::string_view DeviceClassFor(std::string_view unit, std::string_view symbol,
                                std::string_view name) {
  if (unit == "%") {
    const std::string sym = Lower(symbol);
    const bool humid =
        sym == "rh" || sym == "%rh" || sym == "φ" || Lower(name).find("humid") != std::string::npos;
    return humid ? "humidity" : "";
  }
  for (const auto& [u, cls] : kClassOfUnit) {
    if (u == unit) return cls;
  }
  return "";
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
