#include "record/record_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

namespace record {
namespace {

TEST(ReadRecordJson, Fields) {
  auto r = ReadRecordJson(
      R"({"serial":4294967295,"name":"T9","time":"2023-12-22T13:05:46.3+01:00",)"
      R"("cnt":0,"flags":"f",)"
      R"("values":[{"channel":1,"name":"n","symbol":"s","unit":"u","value":0.1,"fmt":"%g"},)"
      R"({"channel":2,"value":"-Inf"},{"value":"NaN"}],"ch":1,"extra":{"ignored":[1,2]}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const jsonMeas& m = r->meas;
  EXPECT_EQ(m.Serial, 4294967295u);
  EXPECT_EQ(m.Name, "T9");
  EXPECT_EQ(m.Time.sec, 1703246746);
  EXPECT_EQ(m.Time.nsec, 300000000);
  EXPECT_EQ(m.Counter, std::optional<std::uint8_t>(0));
  EXPECT_EQ(m.Flags, "f");
  ASSERT_EQ(m.Values.size(), 3u);
  EXPECT_EQ(m.Values[0].Value, 0.1f);
  EXPECT_EQ(m.Values[0].Fmt, "%g");
  EXPECT_TRUE(std::isinf(m.Values[1].Value) && m.Values[1].Value < 0);
  EXPECT_TRUE(std::isnan(m.Values[2].Value));
  EXPECT_EQ(r->ch, std::optional<std::size_t>(1));
}

TEST(ReadRecordJson, TextsKeepTheirBytes) {
  auto r =
      ReadRecordJson("{\"name\":\"a\xff\\u00b0\\ud83d\\ude00\\ud800x\\n\",\"name\":\"last\xfe\"}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->meas.Name, "last\xfe");
  r = ReadRecordJson("{\"name\":\"a\xff\\u00b0\\ud83d\\ude00\\ud800x\\n\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->meas.Name, "a\xff\xC2\xB0\xF0\x9F\x98\x80\xEF\xBF\xBDx\n");
}

TEST(ReadRecordJson, AbsentFields) {
  auto r = ReadRecordJson("{}");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->meas.Counter.has_value());
  EXPECT_TRUE(r->meas.Values.empty());
  EXPECT_FALSE(r->ch.has_value());
  EXPECT_EQ(r->meas.Time.sec, -62135596800);  // the zero time, 0001-01-01
}

// Numbers are read from their text: to the nearest 32-bit float, and with the range checks of
// their field also where they are beyond the range of a double.
TEST(ReadRecordJson, NumbersReadFromTheirText) {
  // Just above the midpoint between 1 and the next float: read through a double, it would tie
  // and round down to 1.
  auto r =
      ReadRecordJson(R"({"values":[{"value":1.0000000596046447753906250000001}],"extra":1e400})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->meas.Values[0].Value, std::nextafter(1.0f, 2.0f));
  const std::pair<const char*, const char*> rows[] = {
      {R"({"values":[{"value":-1e400}]})",
       "record: values[0].value: number out of the range of a 32-bit float"},
      {R"({"serial":1e400})", "record: serial: want a whole number from 0 to 4294967295"},
      {R"({"serial":-0})", "record: serial: want a whole number from 0 to 4294967295"},
  };
  for (const auto& [in, want] : rows) {
    r = ReadRecordJson(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want) << in;
  }
}

TEST(ReadRecordJson, Errors) {
  const std::pair<const char*, const char*> rows[] = {
      {"[]", "record: want a JSON object"},
      {"{\"serial\":1.5}", "record: serial: want a whole number from 0 to 4294967295"},
      {"{\"serial\":4294967296}", "record: serial: want a whole number from 0 to 4294967295"},
      {"{\"cnt\":256}", "record: cnt: want a whole number from 0 to 255"},
      {"{\"name\":5}", "record: name: want a text"},
      {"{\"values\":{}}", "record: values: want an array"},
      {"{\"values\":[{\"value\":1e39}]}",
       "record: values[0].value: number out of the range of a 32-bit float"},
      {"{\"values\":[{\"unit\":1}]}", "record: values[0].unit: want a text"},
      {"{\"time\":\"2023-12-22T13:05:46\"}",
       "record: time: cannot parse \"2023-12-22T13:05:46\" as RFC 3339 time"},
      {"{\"serial\":1,}", "record: invalid JSON at byte 12: expected a key"},
      {"{\"name\":\"a\x01\"}", "record: invalid JSON at byte 10: control character in string"},
  };
  for (const auto& [in, want] : rows) {
    auto r = ReadRecordJson(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want) << in;
  }
  std::string deep(100, '[');
  EXPECT_EQ(ReadRecordJson("{\"x\":" + deep).error().Text(),
            "record: invalid JSON at byte 69: nested too deeply");
}

}  // namespace
}  // namespace record
