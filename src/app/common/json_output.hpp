#pragma once

// The JSON forms written to standard output by both commands.

#include <string>
#include <string_view>

#include "app/common/options.hpp"

namespace app {

// `data` formatted for standard output as `style` asks (pretty, colour; see
// support::FormatJson), with every trailing line feed removed; callers add exactly one.
std::string formatJsonAsString(const OutputStyle& style, std::string_view data);

// How the value goes into a {"topic":…,"value":…} line.
enum class ValueForm {
  kRaw,     // as it stands, a JSON value of its own
  kString,  // as a JSON string
};

// The compact line {"topic":<topic>,"value":<value>}. The topic is always written as a JSON
// string, so that the line is valid JSON whenever a raw value is.
std::string TopicValueJson(std::string_view topic, std::string_view value, ValueForm form);

}  // namespace app
