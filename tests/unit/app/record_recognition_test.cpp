/*
 * Checks how RecognizeReading turns a topic and a payload into an optional SensorReading, or
 * refuses them. Summary flattens each result into one string, so a table row can state the serial,
 * labels, channels and values, or the refusal, as plain text. The first test runs such a table,
 * while the second feeds it generated payloads that strain nesting depth, total size and channel
 * count. The cases share no state, so their order is free.
 */
#include "app/watch/record_recognition.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace app::watch {
namespace {

// A reading in one line: "serial name time | number name unit value; ..." ("NaN" for none).
std::string Summary(const std::optional<SensorReading>& r) {
  // An empty optional gets its own text, so accepted and refused rows go through the same string
  // comparison.
  if (!r) return "not a reading";
  // Empty fields keep their separators: serial 700002 without name or time gives "700002", three
  // spaces, then "|". Expected strings must match that spacing exactly.
  std::string out = std::to_string(r->serial) + " " + r->name + " " + r->time + " |";
  for (const ChannelReading& c : r->channels) {
    // std::to_string prints a double with six decimals, so 23.75 becomes "23.750000". A channel
    // known only by its name shows number 0.
    out += " " + std::to_string(c.channel) + " " + c.name + " " + c.unit + " " +
           (c.value ? std::to_string(*c.value) : "NaN") + ";";
  }
  return out;
}

TEST(RecognizeReading, PayloadForms) {
  const std::string long_name(100, 'n');
  const struct {
    const char* what;
    std::string topic;
    std::string payload;
    // The exact Summary text, spaces included.
    std::string want;
  } rows[] = {
      {"default template", "VEQ-ZarnSensor/700002",
       R"({"serial":700002,"name":"T9","time":"2023-12-22T13:05:46.3+01:00","values":[)"
       R"({"channel":1,"name":"Temperature","unit":"°C","value":23.75},)"
       R"({"channel":2,"name":"Humidity","unit":"%","value":null}]})",
       "700002 T9 2023-12-22T13:05:46.3+01:00 | 1 Temperature °C 23.750000; 2 Humidity % NaN;"},
      {"--value-as-json record, on any topic", "elsewhere",
       R"({"serial":5,"name":"P","time":"t","cnt":3,"flags":"x","values":[)"
       R"({"channel":1,"name":"Power","symbol":"P","unit":"W","value":-1.5,"fmt":"%.1f"}]})",
       "5 P t | 1 Power W -1.500000;"},
      {"channel object: the serial from the topic", "VEQ-ZarnSensor/700002",
       R"({"channel":2,"name":"Humidity","unit":"%","value":41})",
       "700002   | 2 Humidity % 41.000000;"},
      {"channel object on a per-channel topic", "Clima/SN700002/Ch2",
       R"({"channel":2,"value":"high"})", "700002   | 2   NaN;"},
      {"number on a per-channel topic, channel by name", "VEQ-ZarnSensor/700002/Temperature",
       " 23.5\n", "700002   | 0 Temperature  23.500000;"},
      {"number on a per-channel topic, channel by number", "x/SN12/ch3", "-4e2",
       "12   | 3   -400.000000;"},
      {"a long name is cut", "t", R"({"serial":1,"name":")" + long_name + R"(","values":[]})",
       "1 " + long_name.substr(0, kMaxLabel) + "  |"},
      // Not readings: they are shown as other messages.
      {"number without a channel level", "VEQ-ZarnSensor/700002", "23.5", "not a reading"},
      {"number without a serial in the topic", "home/kitchen/temp", "23.5", "not a reading"},
      {"text on a per-channel topic", "VEQ-ZarnSensor/1/x", "online", "not a reading"},
      {"infinite number", "VEQ-ZarnSensor/1/x", "1e999", "not a reading"},
      {"channel object without a serial anywhere", "a/b", R"({"channel":1,"value":1})",
       "not a reading"},
      {"negative serial", "t", R"({"serial":-1,"values":[]})", "not a reading"},
      {"serial above 32 bits", "t", R"({"serial":4294967296,"values":[]})", "not a reading"},
      {"values not an array", "t", R"({"serial":1,"values":{}})", "not a reading"},
      {"a value entry without a channel", "t", R"({"serial":1,"values":[{"value":1}]})",
       "not a reading"},
      {"broken JSON", "VEQ-ZarnSensor/1", R"({"serial":1,"values":[)", "not a reading"},
      {"JSON array", "VEQ-ZarnSensor/1/x", "[1]", "not a reading"},
      {"empty payload", "VEQ-ZarnSensor/1/x", "", "not a reading"},
      {"control characters", "VEQ-ZarnSensor/1/x", "\x1b]0;title\x07", "not a reading"},
  };
  for (const auto& r : rows) {
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's label tells which one
    // failed.
    EXPECT_EQ(Summary(RecognizeReading(r.topic, r.payload)), r.want) << r.what;
  }
}

TEST(RecognizeReading, HostilePayloadsAreBounded) {
  // Deep nesting within the size bound: no crash, no reading.
  const std::string deep = "{\"a\":" + std::string(8000, '[') + std::string(8000, ']') + "}";
  // The payload is 16006 bytes: 8000 brackets each way plus six for the object around them.
  EXPECT_FALSE(RecognizeReading("VEQ-ZarnSensor/1", deep));
  // A valid record, but larger than any real one: not parsed at all.
  std::string big =
      R"({"serial":1,"name":")" + std::string(kMaxRecordPayload, 'x') + R"(","values":[]})";
  // The name alone fills kMaxRecordPayload, so the surrounding JSON pushes the total over the
  // limit.
  EXPECT_FALSE(RecognizeReading("VEQ-ZarnSensor/1", big));
  // More channels than kept: the first ones are.
  std::string many = R"({"serial":1,"values":[)";
  for (int i = 1; i <= 100; ++i) {
    // The comma goes before every entry but the first, which keeps the array valid JSON.
    many +=
        (i > 1 ? "," : "") + std::string(R"({"channel":)") + std::to_string(i) + R"(,"value":1})";
  }
  many += "]}";
  const auto r = RecognizeReading("t", many);
  // ASSERT_TRUE leaves the test here if there is no reading, because the next line dereferences
  // it.
  ASSERT_TRUE(r);
  // Only the count is compared, and it can match only while kMaxChannels is at most 100.
  EXPECT_EQ(r->channels.size(), kMaxChannels);
}

}  // namespace
}  // namespace app::watch
