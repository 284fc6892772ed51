#pragma once

// The default message templates of the publish command, defined here once: the command line
// shows them as option defaults, the template help quotes them, and zarn-template renders them.

#include <string_view>

namespace record {

// The default topic template: the sensor's serial number under a fixed prefix.
inline constexpr std::string_view kDefaultTopicTemplate = "VEQ-ZarnSensor/{{.Serial}}";

// The default value template: one line of JSON with the sensor and every channel's reading.
inline constexpr std::string_view kDefaultValueTemplate =
    R"({"serial":{{js .Serial}},"name":"{{js .Name}}","time":")"
    R"({{ .Time.Format "2006-01-02T15:04:05.999999999Z07:00" }})"
    R"(","values":[{{range $i,$v := .Values}}{{if $i}},{{end}}{"channel":{{js $v.Number}},)"
    R"("name":"{{js $v.Name}}","unit":"{{js $v.Unit}}","value":{{js $v.Value}}}{{end}}]})";

}  // namespace record
