#include "record/measurement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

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
                std::string_view value = kDefaultValueTemplate) {
  auto t = MessageTemplates::Parse(topic, value);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  Rendered r;
  r.err = renderMessage(*t, m, as_json, r.topic, r.payload);
  return r;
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
  EXPECT_NE(r.payload.find("\"name\":\"O\\'Brien \\\"x\\\"\""), std::string::npos) << r.payload;
  EXPECT_NE(r.payload.find("\"value\":1.234567e+06}"), std::string::npos) << r.payload;
  // The JSON form keeps the apostrophe and writes the whole number.
  EXPECT_NE(Json(m).find("\"name\":\"O'Brien \\\"x\\\"\""), std::string::npos);
  EXPECT_NE(Json(m).find("\"value\":1234567}"), std::string::npos);

  m.Values.clear();
  r = Render(m);
  EXPECT_NE(r.payload.find("\"values\":[]}"), std::string::npos) << r.payload;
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
