#pragma once

// The default message templates of the publish command, defined here once: the command line
// shows them as option defaults, the template help quotes them, and zarn-template renders them.
// Parse them with ParseMessageTemplate (template_funcs.hpp), which knows their functions.

#include <string_view>

namespace record {

// The default topic template: the sensor's serial number under a fixed prefix.
inline constexpr std::string_view kDefaultTopicTemplate = "VEQ-ZarnSensor/{{.Serial}}";

// The default value template: one line of JSON with the sensor and every channel's reading.
// `jsonesc` (template_funcs.hpp) keeps it JSON for every record: a reading that is not a number
// is null, and texts are escaped as JSON escapes them (js would write an apostrophe as \').
inline constexpr std::string_view kDefaultValueTemplate =
    R"({"serial":{{jsonesc .Serial}},"name":"{{jsonesc .Name}}","time":")"
    R"({{ .Time.Format "2006-01-02T15:04:05.999999999Z07:00" }})"
    R"(","values":[{{range $i,$v := .Values}}{{if $i}},{{end}}{"channel":{{jsonesc $v.Number}},)"
    R"("name":"{{jsonesc $v.Name}}","unit":"{{jsonesc $v.Unit}}","value":{{jsonesc $v.Value}}})"
    R"({{end}}]})";

}  // namespace record
