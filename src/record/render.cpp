/*
 * Parses the topic and value templates and renders one message through them. The record is turned
 * into template data once, the topic is rendered first, and the payload then comes from either the
 * JSON writers or the value template.
 */
#include "record/render.hpp"

#include <utility>

#include "record/template_funcs.hpp"

namespace record {

support::Result<MessageTemplates> MessageTemplates::Parse(std::string_view topic_text,
                                                          std::string_view value_text) {
  // The topic is parsed first, so its error is the one reported when both texts are bad.
  auto topic = ParseMessageTemplate("topic", topic_text);
  if (!topic.ok()) return topic.error();
  auto value = ParseMessageTemplate("value", value_text);
  if (!value.ok()) return value.error();
  return MessageTemplates{std::move(topic.value()), std::move(value.value())};
}

support::Status renderMessage(const MessageTemplates& t, const jsonMeas& m, ValueAsJson as_json,
                              std::string& topic, std::string& payload, std::size_t max_payload) {
  const tmpl::Value data = MeasValue(m);
  topic.clear();
  if (auto err = t.topic.Execute(topic, data); !err.IsOk()) return err;
  payload.clear();
  if (as_json == ValueAsJson::kYes) {
    if (m.Ch != nullptr) {
      AppendValueJson(payload, *m.Ch);
    } else {
      AppendMeasJson(payload, m);
    }
    return {};
  }
  // These limits go to the value template alone; the topic has already run without them.
  tmpl::ExecLimits limits;
  limits.max_output = max_payload;
  limits.output_error = "payload larger than MQTT allows";
  return t.value.Execute(payload, data, limits);
}

}  // namespace record
