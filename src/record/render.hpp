#pragma once

// Rendering one message (topic and payload) of a measurement record through the two message
// templates, as the publish command sends it.

#include <cstddef>
#include <string>
#include <string_view>

#include "record/measurement.hpp"
#include "support/error.hpp"
#include "tmpl/template.hpp"

namespace record {

// The two parsed message templates, shared read-only by all sensor workers.
struct MessageTemplates {
  tmpl::Template topic;
  tmpl::Template value;
  // Parses both texts under the names "topic" and "value"; the first parse error is returned.
  static support::Result<MessageTemplates> Parse(std::string_view topic_text,
                                                 std::string_view value_text);
};

enum class ValueAsJson { kNo, kYes };

// The largest payload an MQTT message can carry: the bound of a packet's remaining length.
inline constexpr std::size_t kMaxPayload = 268'435'455;

// Renders one message of the record `m` (with `Ch` set by the caller in per-channel mode):
// the topic through the topic template, and the payload through the value template or, with
// ValueAsJson::kYes, as the JSON form of the record (of `Ch` alone when it is set). Both
// buffers are cleared first and keep their storage. On an execution error, that error is
// returned and the buffers must not be used. The value template stops with the error "payload
// larger than MQTT allows" once the payload passes `max_payload` bytes: a template that doubles
// its text a few dozen times would otherwise take all memory and minutes, for a message that
// could never be sent.
support::Status renderMessage(const MessageTemplates& t, const jsonMeas& m, ValueAsJson as_json,
                              std::string& topic, std::string& payload,
                              std::size_t max_payload = kMaxPayload);

}  // namespace record
