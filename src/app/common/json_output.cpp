/*
 * Builds JSON text for standard output, either by reformatting a finished document or by appending
 * a topic and its value to one line.
 */
#include "app/common/json_output.hpp"

#include "support/json_format.hpp"
#include "support/json_writer.hpp"

namespace app {

std::string formatJsonAsString(const OutputStyle& style, std::string_view data) {
  std::string s = support::FormatJson(style.pretty, style.color, data);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string TopicValueJson(std::string_view topic, std::string_view value, ValueForm form) {
  std::string line = "{\"topic\":";
  support::AppendJsonString(line, topic);
  line += ",\"value\":";
  if (form == ValueForm::kRaw) {
    // Copied without a check or escaping, so the caller must already know it is valid JSON.
    line += value;
  } else {
    support::AppendJsonString(line, value);
  }
  line += '}';
  return line;
}

}  // namespace app
