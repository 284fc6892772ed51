#include "record/record_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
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
  auto r = ReadRecordJson("{\"name\":\"a\xff\\u00b0\\ud83d\\ude00x\\n\",\"name\":\"last\xfe\"}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->meas.Name, "last\xfe");
  r = ReadRecordJson("{\"name\":\"a\xff\\u00b0\\ud83d\\ude00x\\n\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->meas.Name, "a\xff\xC2\xB0\xF0\x9F\x98\x80x\n");
  // Bytes that are not UTF-8 in keys, next to escapes, and in a string that is a surrogate's
  // encoding; each string gets its own bytes back.
  r = ReadRecordJson(
      "{\"k\xff\":\"\xfe\",\"values\":[{\"name\":\"\\n\xfe\\u00e9\xc0\xaf\\\"\",\"unit\":"
      "\"\xed\xa0\x80\"},"
      "{\"unit\":\"\\u0000\"}],\"flags\":\"\xff\"}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->meas.Values.size(), 2u);
  EXPECT_EQ(r->meas.Values[0].Name, "\n\xfe\xc3\xa9\xc0\xaf\"");
  EXPECT_EQ(r->meas.Values[0].Unit, "\xed\xa0\x80");
  EXPECT_EQ(r->meas.Values[1].Unit, std::string(1, '\0'));
  EXPECT_EQ(r->meas.Flags, "\xff");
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
// their field.
TEST(ReadRecordJson, NumbersReadFromTheirText) {
  // Just above the midpoint between 1 and the next float: read through a double, it would tie
  // and round down to 1.
  auto r = ReadRecordJson(R"({"values":[{"value":1.0000000596046447753906250000001},{"value":-0},)"
                          R"({"value":18446744073709551616},{"value":16777217}],"extra":1e300})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->meas.Values[0].Value, std::nextafter(1.0f, 2.0f));
  EXPECT_TRUE(r->meas.Values[1].Value == 0 && std::signbit(r->meas.Values[1].Value));
  EXPECT_EQ(r->meas.Values[2].Value, 18446744073709551616.0f);
  EXPECT_EQ(r->meas.Values[3].Value, 16777216.0f);
  const std::pair<const char*, const char*> rows[] = {
      {R"({"values":[{"value":-1e39}]})",
       "record: values[0].value: number out of the range of a 32-bit float"},
      {R"({"serial":1e2})", "record: serial: want a whole number from 0 to 4294967295"},
      {R"({"serial":18446744073709551616})",
       "record: serial: want a whole number from 0 to 4294967295"},
      {R"({"serial":-0})", "record: serial: want a whole number from 0 to 4294967295"},
      {R"({"cnt":-1})", "record: cnt: want a whole number from 0 to 255"},
      // Beyond the range of a double the JSON library refuses the number itself.
      {R"({"extra":1e400})",
       "record: invalid JSON at byte 13: [json.exception.out_of_range.406] number overflow "
       "parsing '1e400'"},
  };
  for (const auto& [in, want] : rows) {
    r = ReadRecordJson(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want) << in;
  }
}

TEST(ReadRecordJson, Errors) {
  const std::pair<std::string, const char*> rows[] = {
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
      {"{\"serial\":1,}",
       "record: invalid JSON at byte 12: [json.exception.parse_error.101] parse error at line 1, "
       "column 13: syntax error while parsing object key - unexpected '}'; expected string "
       "literal"},
      {"{\"name\":\"a\x01\"}",
       "record: invalid JSON at byte 10: [json.exception.parse_error.101] parse error at line 1, "
       "column 11: syntax error while parsing value - invalid string: control character U+0001 "
       "(SOH) must be escaped to \\u0001; last read: '\"a<U+0001>'"},
      // The library would end the text at a NUL byte, and skip a byte order mark.
      {std::string("{}\0", 3), "record: invalid JSON at byte 2: NUL byte"},
      {"\xEF\xBB\xBF{}", "record: invalid JSON at byte 0: byte order mark"},
  };
  for (const auto& [in, want] : rows) {
    auto r = ReadRecordJson(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want) << in;
  }
}

// Where the text stops being JSON, counted from 0; the description is the JSON library's.
TEST(ReadRecordJson, SyntaxErrorsSayWhere) {
  const std::pair<std::string, std::size_t> rows[] = {
      {"", 0},
      {"{\"a\":1} x", 8},
      {"{\"a\" 1}", 5},
      {"{\"a\":1 \"b\":2}", 9},  // the end of the token that is out of place
      {"{\"a\":1", 6},
      {"{\"a\":[true false]}", 15},
      {"{\"a\":[,1]}", 6},
      {"{\"a\":-x}", 6},
      {"{\"a\":\"\\q\"}", 7},
      {"{\"a\":\"\\ud800\"}", 12},  // half a surrogate pair
      // A byte that is not UTF-8 keeps the offsets after it, and is refused outside strings.
      {"{\"a\xff\":\"\xfe\" 1}", 10},
      {"{\"a\":\xff}", 5},
      {std::string("{\"a\":1\0}", 8), 6},
  };
  for (const auto& [in, at] : rows) {
    auto r = ReadRecordJson(in);
    ASSERT_FALSE(r.ok()) << in;
    const std::string want = "record: invalid JSON at byte " + std::to_string(at) + ": ";
    EXPECT_EQ(r.error().Text().substr(0, want.size()), want) << in << ": " << r.error().Text();
  }
}

// `depth` arrays around `inner`.
std::string Nested(int depth, std::string_view inner) {
  const auto n = static_cast<std::size_t>(depth);
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

TEST(ReadRecordJson, NestingLimit) {
  const std::string deep = "record: invalid JSON: a value inside more than 64 arrays and objects";
  const auto error_of = [](const std::string& value) {
    auto r = ReadRecordJson("{\"x\":" + value + "}");
    return r.ok() ? "ok" : r.error().Text();
  };
  EXPECT_EQ(error_of(Nested(63, "1")), "ok");
  EXPECT_EQ(error_of(Nested(64, "")), "ok");  // the innermost array holds no value
  EXPECT_EQ(error_of(Nested(64, "1")), deep);
  EXPECT_EQ(error_of(Nested(63, "{\"a\":{}}")), deep);
  EXPECT_EQ(error_of(std::string(100000, '[')), deep);
  // An error before the deep value comes first.
  EXPECT_EQ(error_of("[1 " + Nested(70, "1") + "]").substr(0, 36),
            "record: invalid JSON at byte 8: [jso");
}

}  // namespace
}  // namespace record
