// What publish tells the broker beyond the readings: the settings' checks, the last will, and
// the Home Assistant discovery configs.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/publish/announcer.hpp"
#include "app/publish/ha_discovery.hpp"
#include "app/publish/ha_units.hpp"
#include "record/default_templates.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Only the announce part, the value template and the JSON switch are set; the other fields keep
// the defaults of PublishSettings, so a table row differs from its neighbours in the tested values
// alone.
PublishSettings Settings(std::string status, bool discovery, std::string value_template,
                         bool value_as_json = false) {
  PublishSettings s;
  s.value_template = std::move(value_template);
  s.acquire.value_as_json = value_as_json;
  // The four values are assigned by position: status topic, discovery switch, discovery prefix and
  // version. Two of the fields next to each other are strings, so swapping them in the struct
  // would still compile here and change what the rows test.
  s.announce = {std::move(status), discovery, "homeassistant", "v1.0"};
  return s;
}

// Each row goes through CheckAnnounceSettings, which needs no broker. The reserved topic is
// refused only while discovery is on, and only on an exact match: "homeassistant/status/gw"
// passes.
TEST(Announce, SettingsThatCannotWorkAreRefusedBeforeConnecting) {
  const std::string def(record::kDefaultValueTemplate);
  const struct {
    const char* name;
    PublishSettings settings;
    const char* error;  // empty: accepted
  } rows[] = {
      {"nothing asked for", Settings("", false, "{{.Serial}}"), ""},
      {"status topic", Settings("gw/box-1", false, "{{.Serial}}"), ""},
      {"wildcard in the status topic", Settings("gw/#", false, def), "--status-topic \"gw/#\": "},
      {"discovery, default template", Settings("", true, def), ""},
      {"discovery, an own template given as JSON", Settings("", true, "{{.Serial}}", true), ""},
      {"discovery, an own template", Settings("", true, "{{.Serial}}"),
       "--ha-discovery cannot tell Home Assistant where the values are in the payloads of an own "
       "--value-template: use the default value template or --value-as-json"},
      // The program would hear its own "online" there, and its will would speak for Home
      // Assistant.
      {"Home Assistant's status topic as the status topic",
       Settings("homeassistant/status", true, def),
       "--status-topic \"homeassistant/status\" is Home Assistant's own status topic with "
       "--ha-prefix \"homeassistant\": choose a topic of the program's own"},
      {"that topic without discovery", Settings("homeassistant/status", false, def), ""},
      {"a topic beside it", Settings("homeassistant/status/gw", true, def), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string err = CheckAnnounceSettings(row.settings).Text();
    // Accepted rows need their own branch: an empty text is a prefix of any error, so the
    // comparison below would pass for them whatever came back.
    if (std::string(row.error).empty()) {
      EXPECT_EQ(err, "");
    } else {
      // Only the start of the message is compared, so the wildcard row can stop after the quoted
      // topic. An error shorter than the expected text still fails, since substr then gives all of
      // it.
      EXPECT_EQ(err.substr(0, std::string(row.error).size()), row.error);
    }
  }
  // The helper fixes the prefix, so the two cases about the prefix change it afterwards.
  PublishSettings bad_prefix = Settings("", true, def);
  bad_prefix.announce.ha_prefix = "ha/+";
  // Searching backwards from position 0 can match only at position 0, so this means "starts with".
  EXPECT_EQ(CheckAnnounceSettings(bad_prefix).Text().rfind("--ha-prefix \"ha/+\": ", 0), 0u);
  // The reserved topic follows the prefix: with "ha" it is "ha/status". A check against the fixed
  // name "homeassistant/status" would let this one through.
  PublishSettings own_prefix = Settings("ha/status", true, def);
  own_prefix.announce.ha_prefix = "ha";
  EXPECT_EQ(CheckAnnounceSettings(own_prefix).Text().rfind("--status-topic \"ha/status\" is ", 0),
            0u);
}

TEST(Announce, TheWillIsARetainedOfflineOnlyWithAStatusTopic) {
  // Discovery is on here, yet there is no will: the empty status topic alone decides.
  EXPECT_FALSE(StatusWill({"", true, "homeassistant", ""}));
  const auto will = StatusWill({"gw", false, "homeassistant", ""});
  // This must be an ASSERT, because the next lines dereference the result.
  ASSERT_TRUE(will);
  EXPECT_EQ(will->topic, "gw");
  EXPECT_EQ(will->payload, "offline");
  EXPECT_EQ(will->qos, 1);
  // The broker keeps a retained message, so a subscriber that comes after the connection was lost
  // still reads "offline".
  EXPECT_TRUE(will->retained);
}

// HaUnitFor looks at the unit first, and the case of its letters counts: "mW" and "MW" are
// separate units of one class. Symbol and name matter where the unit alone is ambiguous: "%"
// becomes humidity with the symbol "RH" or the name "Relative humidity", but stays without a class
// for a battery.
TEST(Discovery, TheUnitDecidesTheDeviceClass) {
  const struct {
    const char* unit;
    const char* symbol;
    const char* name;
    const char* sent;  // the unit as Home Assistant gets it
    const char* cls;
    const char* state_class;
  } rows[] = {
      {"°C", "T", "Temperature", "°C", "temperature", "measurement"},
      {"K", "", "", "K", "temperature", "measurement"},
      {"%", "RH", "", "%", "humidity", "measurement"},
      {"%", "rh", "", "%", "humidity", "measurement"},
      {"%", "", "Relative humidity", "%", "humidity", "measurement"},
      {"%", "B", "Battery", "%", "", "measurement"},  // a percentage of something else
      // Relative humidity in the unit: Home Assistant takes only "%" for humidity.
      {"%RH", "RH", "Humidity", "%", "humidity", "measurement"},
      {"% RH", "", "", "%", "humidity", "measurement"},
      {"%rH", "", "", "%", "humidity", "measurement"},
      {"hPa", "p", "Pressure", "hPa", "pressure", "measurement"},
      {"cbar", "", "", "cbar", "pressure", "measurement"},
      {"mPa", "", "", "mPa", "pressure", "measurement"},
      {"MV", "U", "", "MV", "voltage", "measurement"},
      {"mW", "P", "Power", "mW", "power", "measurement"},
      {"MW", "P", "Power", "MW", "power", "measurement"},
      {"kVA", "S", "", "kVA", "apparent_power", "measurement"},
      {"mVA", "S", "", "mVA", "apparent_power", "measurement"},
      {"kvar", "Q", "", "kvar", "reactive_power", "measurement"},
      {"mvar", "Q", "", "mvar", "reactive_power", "measurement"},
      {"GHz", "f", "", "GHz", "frequency", "measurement"},
      {"mHz", "f", "", "mHz", "frequency", "measurement"},
      {"L/min", "Q", "Flow", "L/min", "volume_flow_rate", "measurement"},
      {"m³/h", "Q", "Flow", "m³/h", "volume_flow_rate", "measurement"},
      {"lx", "E", "Light", "lx", "illuminance", "measurement"},
      // Counters: the Energy dashboard takes only growing totals.
      {"Wh", "E", "Energy", "Wh", "energy", "total_increasing"},
      {"kWh", "E", "Energy", "kWh", "energy", "total_increasing"},
      {"MWh", "E", "Energy", "MWh", "energy", "total_increasing"},
      {"kvarh", "", "", "kvarh", "reactive_energy", "total_increasing"},
      // Both spellings of micro; Home Assistant's units use the Greek mu.
      {"\u00B5A", "I", "", "\u03BCA", "current", "measurement"},
      {"\u03BCA", "I", "", "\u03BCA", "current", "measurement"},
      {"\u00B5V", "U", "", "\u03BCV", "voltage", "measurement"},
      {"\u00B5S/cm", "", "", "\u03BCS/cm", "conductivity", "measurement"},
      // Units that several classes share, or none has, go as they are, without a class.
      {"ppm", "CO2", "CO2", "ppm", "", "measurement"},
      {"\u00B5g/m\u00B3", "", "PM2.5", "\u00B5g/m\u00B3", "", "measurement"},
      {"dB", "", "", "dB", "", "measurement"},
      {"m³", "V", "Volume", "m³", "", "measurement"},
      {"", "T", "Temperature", "", "", "measurement"},
      {"°c", "T", "Temperature", "°c", "", "measurement"},  // units are compared exactly
  };
  for (const auto& row : rows) {
    // Several rows share the unit "%", so the trace needs all three inputs to tell which row
    // failed.
    SCOPED_TRACE(std::string(row.unit) + " " + row.symbol + " " + row.name);
    const HaUnit got = HaUnitFor(row.unit, row.symbol, row.name);
    EXPECT_EQ(got.unit, row.sent);
    EXPECT_EQ(got.device_class, row.cls);
    EXPECT_EQ(got.state_class, row.state_class);
  }
}

// The whole text must be a single conversion: "%0.2f" gives 2, while "%0.2fx" and "x%f" give
// nothing. "%f" gives 6, the printf default, and "%d" gives 0. The forms with e and g have no
// fixed number of decimals and give nothing either.
TEST(Discovery, DisplayPrecisionFromTheFormat) {
  const struct {
    const char* fmt;
    std::optional<int> places;
  } rows[] = {
      {"%0.2f", 2}, {"%0.0f", 0},   {"%.3f", 3}, {"%8.1f", 1},  {"%f", 6},
      {"%d", 0},    {"%0.2e", {}},  {"%g", {}},  {"%0.3g", {}}, {"", {}},
      {"%", {}},    {"%0.2fx", {}}, {"x%f", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fmt);
    // Optionals are compared, so "no decimals" and "unknown" stay apart: "%0.0f" must give 0, and
    // "%g" must give no value.
    EXPECT_EQ(DisplayPrecision(row.fmt), row.places);
  }
}

// The last case expects 9460800000 seconds, more than 32 bits hold. The 3LL comes first so that
// the whole product is computed in long long.
TEST(Discovery, ExpireAfterIsThreeIntervalsAndAtLeastTenSeconds) {
  EXPECT_EQ(ExpireAfterSeconds(100ms), 10);
  EXPECT_EQ(ExpireAfterSeconds(1s), 10);
  EXPECT_EQ(ExpireAfterSeconds(10s), 30);
  // Three times 1.5 s is 4.5 s, or 6 s with the interval rounded up; both are below the floor of
  // 10.
  EXPECT_EQ(ExpireAfterSeconds(1500ms), 10);
  // The interval is rounded up to whole seconds before it is multiplied: 10.001 s counts as 11 s,
  // which gives 33. Rounding after the multiplication would give 30 or 31.
  EXPECT_EQ(ExpireAfterSeconds(10001ms), 33);
  // The longest interval a sensor may have, without overflowing on the way.
  EXPECT_EQ(ExpireAfterSeconds(std::chrono::hours(24 * 365 * 100)), 3LL * 24 * 365 * 100 * 3600);
}

// A sensor with two channels that publish to the same topic, so a config must pick its value by
// position or channel number. The second channel has no name, only the symbol "RH", to reach the
// fallbacks.
DiscoverySensor Clima() {
  DiscoverySensor s;
  s.serial = 100002;
  s.name = "Clima";
  s.sw_version = "1.4";
  s.manufacturer = "Zarn Sensors";
  // Three intervals make 15 s, above the floor of 10, so the expected expire_after shows the
  // multiplication.
  s.interval = 5s;
  // In order: channel number, name, symbol, unit, number format and topic. The format "%0.1f"
  // turns up in the config as a display precision of 1.
  s.channels = {{1, "Temperature", "T", "°C", "%0.1f", "box/100002"},
                {2, "", "RH", "%", "%0.0f", "box/100002"}};
  return s;
}

// The serial and the channel number form the ids: 100002 and 1 give "zarn_100002_1", used both in
// the config topic and as unique_id. The device identifier leaves the channel out, so that both
// channels belong to one device.
TEST(Discovery, OneConfigPerChannelWithEveryField) {
  const auto configs =
      DiscoveryConfigs({"homeassistant", PayloadShape::kRecord, "gw", "v1.2.5"}, Clima());
  // The tests below index both entries, so a wrong count has to stop here.
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].topic, "homeassistant/sensor/zarn_100002_1/config");
  EXPECT_EQ(configs[1].topic, "homeassistant/sensor/zarn_100002_2/config");
  const auto first = nlohmann::json::parse(configs[0].payload);
  // Parsed JSON is compared instead of text, so the order of keys and the white space do not
  // matter. A field too many fails just as a missing one does. The via_device value must equal the
  // identifier GatewayConfig gives for the same status topic, or Home Assistant cannot link the
  // sensor to its gateway.
  const auto want = nlohmann::json::parse(R"({
    "name": "Temperature",
    "unique_id": "zarn_100002_1",
    "state_topic": "box/100002",
    "value_template": "{{ value_json['values'][0]['value'] }}",
    "unit_of_measurement": "°C",
    "device_class": "temperature",
    "state_class": "measurement",
    "suggested_display_precision": 1,
    "expire_after": 15,
    "availability": [{"topic": "gw"}, {"topic": "gw/100002"}],
    "availability_mode": "all",
    "device": {"identifiers": ["zarn_100002"], "name": "Clima 100002",
               "manufacturer": "Zarn Sensors", "model": "Clima", "sw_version": "1.4",
               "serial_number": "100002", "via_device": "zarn_gateway_gw"},
    "origin": {"name": "zarn-mqtt", "sw_version": "v1.2.5"}
  })");
  EXPECT_EQ(first, want) << first.dump(2);

  // A channel without a name is still named; no availability and no gateway without a status
  // topic.
  const auto second = nlohmann::json::parse(
      DiscoveryConfigs({"ha", PayloadShape::kRecord, "", "v1.2.5"}, Clima())[1].payload);
  // The fallback is made from the channel number, not from the symbol "RH".
  EXPECT_EQ(second["name"], "Channel 2");
  // Without a name, the symbol "RH" is what turns "%" into humidity.
  EXPECT_EQ(second["device_class"], "humidity");
  // The template uses the zero-based place in the values array, so channel number 2 is read at
  // index 1.
  EXPECT_EQ(second["value_template"], "{{ value_json['values'][1]['value'] }}");
  // The keys are tested with contains because reading a missing key through operator[] of a const
  // json object is undefined.
  EXPECT_FALSE(second.contains("availability"));
  EXPECT_FALSE(second["device"].contains("via_device"));
}

TEST(Discovery, TheProgramIsADeviceWithItsConnectivity) {
  // Without a status topic there is nothing that could carry "online" and "offline", so no config
  // is made.
  EXPECT_FALSE(GatewayConfig({"homeassistant", PayloadShape::kRecord, "", "v1.2.5"}));
  const auto gateway =
      GatewayConfig({"homeassistant", PayloadShape::kRecord, "site/box-1", "v1.2.5"});
  ASSERT_TRUE(gateway);
  // The slash of "site/box-1" becomes '_' in the id, while the state topic and the device name in
  // the payload keep it. The '-' is allowed and stays.
  EXPECT_EQ(gateway->topic, "homeassistant/binary_sensor/zarn_gateway_site_box-1/config");
  const auto config = nlohmann::json::parse(gateway->payload);
  const auto want = nlohmann::json::parse(R"({
    "name": "Connection",
    "unique_id": "zarn_gateway_site_box-1",
    "state_topic": "site/box-1",
    "payload_on": "online",
    "payload_off": "offline",
    "device_class": "connectivity",
    "entity_category": "diagnostic",
    "device": {"identifiers": ["zarn_gateway_site_box-1"], "name": "zarn-mqtt site/box-1",
               "model": "zarn-mqtt", "sw_version": "v1.2.5"},
    "origin": {"name": "zarn-mqtt", "sw_version": "v1.2.5"}
  })");
  EXPECT_EQ(config, want) << config.dump(2);
  // Home Assistant takes only letters, digits, '_' and '-' in the object id of the topic.
  EXPECT_EQ(GatewayId("a b/+é#"), "zarn_gateway_a_b_____");
}

// With kChannelObject a message holds one channel, and both channels of Clima share a topic. Each
// template therefore checks the channel number and renders nothing for messages of the other
// channel.
TEST(Discovery, OneChannelPayloadsPickTheirOwnChannel) {
  const auto configs =
      DiscoveryConfigs({"homeassistant", PayloadShape::kChannelObject, "", ""}, Clima());
  EXPECT_EQ(nlohmann::json::parse(configs[1].payload)["value_template"],
            "{% if value_json['channel'] == 2 %}{{ value_json['value'] }}{% endif %}");
}

TEST(Discovery, TextsFromTheSensorAreEscaped) {
  DiscoverySensor s = Clima();
  // A quote and a backslash would end or change a JSON string if they were copied in as they are.
  // That the payload parses at all is already half of the check.
  s.name = "A \"quoted\"\\name";
  s.channels[0].name = "line\nbreak";
  // The byte 0xff never occurs in valid UTF-8, and a plain dump() of nlohmann::json throws on it.
  // A sensor with such a name must still get its config.
  s.channels[1].name = "not \xff UTF-8";
  const auto configs = DiscoveryConfigs({"homeassistant", PayloadShape::kRecord, "", ""}, s);
  const auto config = nlohmann::json::parse(configs[0].payload);
  EXPECT_EQ(config["name"], "line\nbreak");
  // The model is the sensor's name alone; the device name, tested above, has the serial added.
  EXPECT_EQ(config["device"]["model"], "A \"quoted\"\\name");
  // A byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(nlohmann::json::parse(configs[1].payload)["name"], "not \uFFFD UTF-8");
}

}  // namespace
}  // namespace app
