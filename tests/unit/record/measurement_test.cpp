#include "record/measurement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "record/default_templates.hpp"
#include "record/render.hpp"

namespace record {
namespace {

// The record of the help text's example: 2023-12-22T13:05:46.3+01:00, one channel.
jsonMeas Example() {
  jsonMeas m;
  m.Serial = 700002;
  m.Name = "T9";
  m.Time = tmpl::Time{1703246746, 300000000, 3600, "CET"};
  m.Counter = 5;
  m.Flags = "0001 (ConversionActive)";
  m.Values.push_back(jsonValue{1, "Temperature", "",
                               "\xC2\xB0"
                               "C",
                               23.7583f, ""});
  return m;
}

std::string Json(const jsonMeas& m) {
  std::string out;
  AppendMeasJson(out, m);
  return out;
}

struct Rendered {
  support::Status err;
  std::string topic;
  std::string payload;
};

Rendered Render(const jsonMeas& m, ValueAsJson as_json = ValueAsJson::kNo,
                std::string_view topic = kDefaultTopicTemplate,
                std::string_view value = kDefaultValueTemplate,
                std::size_t max_payload = kMaxPayload) {
  auto t = MessageTemplates::Parse(topic, value);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  Rendered r;
  r.err = renderMessage(*t, m, as_json, r.topic, r.payload, max_payload);
  return r;
}

// A payload MQTT cannot carry stops the value template where it passes the bound, however the
// template makes it: a doubling chain of templates would otherwise reach gigabytes.
TEST(RenderMessage, PayloadBeyondTheBoundStopsTheTemplate) {
  const std::string doubling =
      "{{define \"a\"}}{{.Name}}{{.Name}}{{end}}{{define \"b\"}}{{template \"a\" .}}"
      "{{template \"a\" .}}{{end}}{{define \"c\"}}{{template \"b\" .}}{{template \"b\" .}}"
      "{{end}}{{template \"c\" .}}{{template \"c\" .}}";  // 16 times the name "T9"
  // The error names the template that was running when the bound was passed.
  const std::string value_error = "template: value: payload larger than MQTT allows";
  const struct {
    const char* value;
    std::size_t max_payload;
    std::string error;  // empty: it fits, and fills the payload to the bound
  } cases[] = {
      {"{{.Name}}", 2, ""},
      {"{{.Name}}", 1, value_error},
      {"12345678", 8, ""},
      {"123456789", 8, value_error},
      {doubling.c_str(), 32, ""},
      {doubling.c_str(), 31, "template: a: payload larger than MQTT allows"},
      {"{{$s := .Name}}{{range 40}}{{$s = printf \"%s%s\" $s $s}}{{end}}{{$s}}", 1000,
       value_error},
      {"{{range 100000000}}x{{end}}", 1000, value_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " with " << c.max_payload);
    const Rendered r =
        Render(Example(), ValueAsJson::kNo, kDefaultTopicTemplate, c.value, c.max_payload);
    EXPECT_EQ(r.err.Text(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.payload.size(), c.max_payload);
    }
  }
}

TEST(MeasJson, WholeRecord) {
  EXPECT_EQ(
      Json(Example()),
      "{\"serial\":700002,\"name\":\"T9\",\"time\":\"2023-12-22T13:05:46.3+01:00\",\"cnt\":5,"
      "\"flags\":\"0001 (ConversionActive)\",\"values\":[{\"channel\":1,\"name\":\"Temperature\","
      "\"unit\":\"\xC2\xB0"
      "C\",\"value\":23.7583}]}");
}

TEST(MeasJson, OmissionRules) {
  jsonMeas m = Example();
  m.Counter = 0;
  m.Flags.clear();
  m.Values = {jsonValue{1, "", "T", "", 1.5f, "%0.3f"}, jsonValue{2, "", "", "", 0, ""}};
  m.Time = tmpl::TimeUtc(1703246746, 0);
  m.Name = "a'b<&>";
  EXPECT_EQ(Json(m),
            "{\"serial\":700002,\"name\":\"a'b\\u003c\\u0026\\u003e\",\"time\":\"2023-12-22T12:05:"
            "46Z\",\"cnt\":0,"
            "\"values\":[{\"channel\":1,\"symbol\":\"T\",\"value\":1.5,\"fmt\":\"%0.3f\"},"
            "{\"channel\":2,\"value\":0}]}");
  m.Values.clear();
  m.Counter.reset();
  EXPECT_EQ(Json(m),
            "{\"serial\":700002,\"name\":\"a'b\\u003c\\u0026\\u003e\",\"time\":\"2023-12-22T12:05:"
            "46Z\",\"values\":[]}");
}

TEST(MeasJson, FloatForms) {
  struct Row {
    float v;
    const char* want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {1234567, "1234567"},
      {23.78125f, "23.78125"},
      {0.1f, "0.1"},
      {1e-6f, "0.000001"},
      {9.9e-7f, "9.9e-7"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {-2.5e-10f, "-2.5e-10"},
      {0, "0"},
      {-0.0f, "-0"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::nanf(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Row& row : rows) {
    std::string out;
    AppendJsonFloat32(out, row.v);
    EXPECT_EQ(out, row.want) << row.v;
  }
}

TEST(RenderMessage, DefaultTemplates) {
  const Rendered r = Render(Example());
  ASSERT_TRUE(r.err.IsOk()) << r.err.Text();
  EXPECT_EQ(r.topic, "VEQ-ZarnSensor/700002");
  EXPECT_EQ(
      r.payload,
      "{\"serial\":700002,\"name\":\"T9\",\"time\":\"2023-12-22T13:05:46.3+01:00\",\"values\":["
      "{\"channel\":1,\"name\":\"Temperature\",\"unit\":\"\xC2\xB0"
      "C\",\"value\":23.7583}]}");
}

TEST(RenderMessage, DefaultTemplateEdgeCases) {
  jsonMeas m = Example();
  m.Name = "O'Brien \"x\"";
  m.Values[0].Value = 1234567;
  Rendered r = Render(m);
  EXPECT_NE(r.payload.find("\"name\":\"O'Brien \\\"x\\\"\""), std::string::npos) << r.payload;
  EXPECT_NE(r.payload.find("\"value\":1.234567e+06}"), std::string::npos) << r.payload;
  // The JSON form keeps the apostrophe and writes the whole number.
  EXPECT_NE(Json(m).find("\"name\":\"O'Brien \\\"x\\\"\""), std::string::npos);
  EXPECT_NE(Json(m).find("\"value\":1234567}"), std::string::npos);

  m.Values.clear();
  r = Render(m);
  EXPECT_NE(r.payload.find("\"values\":[]}"), std::string::npos) << r.payload;
}

// Records whose texts and values are out of the ordinary, for the default value template.
struct OddRecord {
  const char* what;
  std::string name;       // the sensor's
  std::string ch_name;    // the first channel's
  std::string unit;       // the first channel's
  float value;            // the first channel's
  bool same_as_js;        // the payload is byte for byte what js writes
  std::string want_name;  // the sensor name a JSON reader gets, when not `name`
};

const float kInf = std::numeric_limits<float>::infinity();

std::vector<OddRecord> OddRecords() {
  return {
      {"not a number", "T9", "Temperature", "C", std::nanf(""), false, ""},
      {"infinite", "T9", "Temperature", "C", kInf, false, ""},
      {"negative infinite", "T9", "Temperature", "C", -kInf, false, ""},
      {"apostrophes", "Farmer's temp", "Farmer's", "'", 1.5f, false, ""},
      {"apostrophe and NaN", "Farmer's temp", "T", "C", std::nanf(""), false, ""},
      {"quotes and backslashes", "a\"b\\c", "\\\\", "\"", 0, true, ""},
      {"controls", std::string("a\nb\tc\x01\x1f\x7f") + '\0' + "d", "\r", "\b\f", -2.5e-10f, true,
       ""},
      {"non-ASCII", "T\xC3\xA9 \xF0\x9F\x98\x80", "\xE6\xB8\xA9\xE5\xBA\xA6",
       "\xC2\xB0"
       "C",
       1234567, true, ""},
      {"HTML and equals", "<b>&amp;</b>", "a=b", "<>", 1e-5f, true, ""},
      {"not printable", "zero\xE2\x80\x8Bwidth", "\xC2\xA0", "\xE2\x80\xA8", 3.4028235e38f, true,
       ""},
      // Neither js nor JSON may copy these as they are: a tag character above U+FFFF (js would
      // write five hex digits), a private-use one, and a byte that is not UTF-8.
      {"above U+FFFF, not printable", "tag\xF3\xA0\x80\x81", "\xF3\xB0\x80\x80", "", 1, false, ""},
      {"not UTF-8",
       "a\xFF"
       "b\xC3",
       "x", "", 1, false,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
  };
}

jsonMeas Odd(const OddRecord& row) {
  jsonMeas m = Example();
  m.Name = row.name;
  m.Values[0].Name = row.ch_name;
  m.Values[0].Unit = row.unit;
  m.Values[0].Value = row.value;
  m.Values.push_back(jsonValue{2, "Humidity", "RH", "%", 41.5f, "%0.1f"});
  return m;
}

// Every record's default payload is JSON that a strict reader (no NaN, no \') takes, and it
// reads back as the record: null for a value that is not a number.
TEST(RenderMessage, DefaultValueIsJsonForEveryRecord) {
  for (const OddRecord& row : OddRecords()) {
    SCOPED_TRACE(row.what);
    const jsonMeas m = Odd(row);
    const Rendered r = Render(m);
    ASSERT_TRUE(r.err.IsOk()) << r.err.Text();
    const auto j = nlohmann::json::parse(r.payload, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(j.is_discarded()) << r.payload;
    EXPECT_EQ(j.size(), 4u);
    EXPECT_EQ(j.at("serial"), 700002);
    EXPECT_EQ(j.at("name"), row.want_name.empty() ? row.name : row.want_name);
    EXPECT_EQ(j.at("time"), "2023-12-22T13:05:46.3+01:00");
    ASSERT_EQ(j.at("values").size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const nlohmann::json& v = j.at("values").at(i);
      const jsonValue& want = m.Values[i];
      EXPECT_EQ(v.size(), 4u);
      EXPECT_EQ(v.at("channel"), want.Number);
      EXPECT_EQ(v.at("name"), want.Name);
      EXPECT_EQ(v.at("unit"), want.Unit);
      if (std::isfinite(want.Value)) {
        EXPECT_EQ(static_cast<float>(v.at("value").get<double>()), want.Value);
      } else {
        EXPECT_TRUE(v.at("value").is_null()) << r.payload;
      }
    }
  }
}

// The default value template as it was written with the language's js: what consumers and
// stored logs have seen so far.
constexpr std::string_view kJsValueTemplate =
    R"({"serial":{{js .Serial}},"name":"{{js .Name}}","time":")"
    R"({{ .Time.Format "2006-01-02T15:04:05.999999999Z07:00" }})"
    R"(","values":[{{range $i,$v := .Values}}{{if $i}},{{end}}{"channel":{{js $v.Number}},)"
    R"("name":"{{js $v.Name}}","unit":"{{js $v.Unit}}","value":{{js $v.Value}}}{{end}}]})";

// Where js already wrote JSON, the default payload keeps its bytes; only what was not JSON
// changes. Side by side for one record with an apostrophe and a NaN.
TEST(RenderMessage, DefaultValueKeepsTheBytesOfValidJson) {
  for (const OddRecord& row : OddRecords()) {
    SCOPED_TRACE(row.what);
    const jsonMeas m = Odd(row);
    const Rendered now = Render(m);
    const Rendered js = Render(m, ValueAsJson::kNo, kDefaultTopicTemplate, kJsValueTemplate);
    EXPECT_EQ(now.payload == js.payload, row.same_as_js) << now.payload << "\n" << js.payload;
  }
  jsonMeas m = Example();
  m.Name = "Farmer's temp";
  m.Values[0].Value = std::nanf("");
  EXPECT_EQ(
      Render(m, ValueAsJson::kNo, kDefaultTopicTemplate, kJsValueTemplate).payload,
      "{\"serial\":700002,\"name\":\"Farmer\\'s temp\",\"time\":\"2023-12-22T13:05:46.3+01:00\","
      "\"values\":[{\"channel\":1,\"name\":\"Temperature\",\"unit\":\"\xC2\xB0"
      "C\",\"value\":NaN}]}");
  EXPECT_EQ(
      Render(m).payload,
      "{\"serial\":700002,\"name\":\"Farmer's temp\",\"time\":\"2023-12-22T13:05:46.3+01:00\","
      "\"values\":[{\"channel\":1,\"name\":\"Temperature\",\"unit\":\"\xC2\xB0"
      "C\",\"value\":null}]}");
}

// jsonesc is there for users' templates too, in every form a function can be called; js keeps
// the language's escaping.
TEST(RenderMessage, JsonescInOwnTemplates) {
  jsonMeas m = Example();
  m.Name = "Farmer's <temp>";
  m.Values[0].Value = -kInf;
  m.Ch = &m.Values[0];
  const Rendered r = Render(m, ValueAsJson::kNo, "{{.Name | jsonesc}}|{{js .Name}}",
                            "{{jsonesc .Ch.Value}} {{printf \"%s\" (jsonesc .Ch.Number)}} "
                            "{{jsonesc 0.5}} {{jsonesc .Counter}} {{js .Ch.Value}}");
  ASSERT_TRUE(r.err.IsOk()) << r.err.Text();
  EXPECT_EQ(r.topic, "Farmer's \\u003Ctemp\\u003E|Farmer\\'s \\u003Ctemp\\u003E");
  EXPECT_EQ(r.payload, "null 1 0.5 5 -Inf");
}

TEST(RenderMessage, PerChannelAndJson) {
  jsonMeas m = Example();
  m.Values.push_back(jsonValue{2, "Humidity", "", "%", 41.5f, ""});
  m.Ch = &m.Values[1];
  Rendered r = Render(m, ValueAsJson::kYes, "{{.Name}}/SN{{.Serial}}/Ch{{.Ch.Number}}");
  ASSERT_TRUE(r.err.IsOk()) << r.err.Text();
  EXPECT_EQ(r.topic, "T9/SN700002/Ch2");
  EXPECT_EQ(r.payload, "{\"channel\":2,\"name\":\"Humidity\",\"unit\":\"%\",\"value\":41.5}");

  m.Ch = nullptr;
  r = Render(m, ValueAsJson::kYes);
  EXPECT_EQ(r.payload, Json(m));

  m.Values[0].Value = std::nanf("");
  r = Render(m, ValueAsJson::kYes);
  EXPECT_NE(r.payload.find("\"value\":null},{\"channel\":2"), std::string::npos) << r.payload;
}

TEST(RenderMessage, HelpTextExamples) {
  jsonMeas m = Example();
  m.Ch = &m.Values[0];
  Rendered r = Render(m, ValueAsJson::kNo, "\t  Sensor/{{.Serial}}/{{.Name}}",
                      "{\"time\":\"{{js .Time.UTC}}\",\"value\":{{.Ch.Value}}}");
  ASSERT_TRUE(r.err.IsOk()) << r.err.Text();
  EXPECT_EQ(r.topic, "\t  Sensor/700002/T9");
  EXPECT_EQ(r.payload, "{\"time\":\"2023-12-22 12:05:46.3 +0000 UTC\",\"value\":23.7583}");
  r = Render(m, ValueAsJson::kNo, "x",
             "time: {{.Time.Format \"02 Jan 06 15:04 MST\"}}{{printf \"\\n\"}}{{range .Values}}"
             "{{printf \"channel %d: %f\\n\" .Number .Value}}{{end}}");
  EXPECT_EQ(r.payload, "time: 22 Dec 23 13:05 CET\nchannel 1: 23.758301\n");
}

TEST(RenderMessage, ChannelOutsidePerChannelModeFails) {
  const Rendered r = Render(Example(), ValueAsJson::kNo, "{{.Ch.Number}}");
  EXPECT_EQ(r.err.Text(),
            "template: topic:1:5: executing \"topic\" at <.Ch.Number>: nil pointer evaluating "
            "*main.jsonValue.Number");
}

TEST(RenderMessage, CounterAndFormatThroughTemplates) {
  jsonMeas m = Example();
  m.Values[0].Fmt = "%0.2e";
  Rendered r =
      Render(m, ValueAsJson::kNo, "{{.Counter}}", "{{range .Values}}{{printf .Fmt .Value}}{{end}}");
  EXPECT_EQ(r.topic, "5");
  EXPECT_EQ(r.payload, "2.38e+01");
  m.Counter.reset();
  r = Render(m, ValueAsJson::kNo, "{{.Counter}}");
  EXPECT_EQ(r.topic, "<nil>");
}

TEST(MessageTemplates, ParseErrorsNameTheTemplate) {
  auto t = MessageTemplates::Parse("ok", "{{.Name");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "template: value:1: unclosed action");
  t = MessageTemplates::Parse("{{if}}", "ok");
  EXPECT_EQ(t.error().Text(), "template: topic:1: missing value for if");
}

}  // namespace
}  // namespace record
