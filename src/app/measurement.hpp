#pragma once

// The measurement record: the data both message templates see, and the JSON payload of
// --value-as-json. One record per sensor worker, reused for every cycle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "tmpl/template.hpp"
#include "tmpl/time.hpp"
#include "tmpl/value.hpp"

namespace app {

// One channel value of a reading. Empty texts are left out of the JSON form.
struct jsonValue {  // NOLINT(readability-identifier-naming): the record's own name
  std::uint8_t Number = 0;  // channel index + 1
  std::string Name;
  std::string Symbol;
  std::string Unit;
  float Value = 0;
  std::string Fmt;  // printf-style display format of the channel
};

struct jsonMeas {  // NOLINT(readability-identifier-naming)
  std::uint32_t Serial = 0;
  std::string Name;
  tmpl::Time Time = tmpl::TimeUtc(0, 0);
  std::optional<std::uint8_t> Counter;  // absent before the first reading
  std::string Flags;                    // left out of the JSON form when empty
  std::vector<jsonValue> Values;
  // The current channel in per-channel mode: an element of Values, or null.
  const jsonValue* Ch = nullptr;
};

// The record as template data (fields Serial, Name, Time, Counter, Flags, Values, Ch; channel
// fields Number, Name, Symbol, Unit, Value, Fmt). The value refers to `m`, which must outlive
// its use.
tmpl::Value MeasValue(const jsonMeas& m);

// Appends the compact JSON text of the whole record.
void AppendMeasJson(std::string& out, const jsonMeas& m);
// Appends the compact JSON text of one channel entry.
void AppendValueJson(std::string& out, const jsonValue& v);
// Appends a float as JSON writes it: the shortest decimal that reads back as the same 32-bit
// float, in exponent form below 1e-6 and from 1e21 on. NaN and the infinities, which JSON cannot
// carry, are written as null so that the rest of the message survives.
void AppendJsonFloat32(std::string& out, float v);

// The default templates.
inline constexpr std::string_view kDefaultTopicTemplate = "VEQ-ZarnSensor/{{.Serial}}";
inline constexpr std::string_view kDefaultValueTemplate =
    "{\"serial\":{{js .Serial}},\"name\":\"{{js .Name}}\",\"time\":\""
    "{{ .Time.Format \"2006-01-02T15:04:05.999999999Z07:00\" }}"
    "\",\"values\":[{{range $i,$v := .Values}}{{if $i}},{{end}}{\"channel\":{{js $v.Number}},\"name\":\""
    "{{js $v.Name}}\",\"unit\":\"{{js $v.Unit}}\",\"value\":{{js $v.Value}}}{{end}}]}";

// The two parsed message templates, shared read-only by all sensor workers.
struct MessageTemplates {
  tmpl::Template topic;
  tmpl::Template value;
  // Parses both texts under the names "topic" and "value"; the first parse error is returned.
  static support::Result<MessageTemplates> Parse(std::string_view topic_text, std::string_view value_text);
};

enum class ValueAsJson { kNo, kYes };

// Renders one message of the record `m` (with `Ch` set by the caller in per-channel mode):
// the topic through the topic template, and the payload through the value template or, with
// ValueAsJson::kYes, as the JSON form of the record (of `Ch` alone when it is set). Both
// buffers are cleared first and keep their storage. On an execution error, that error is
// returned and the buffers must not be used.
support::Status renderMessage(const MessageTemplates& t, const jsonMeas& m, ValueAsJson as_json,
                              std::string& topic, std::string& payload);

}  // namespace app
