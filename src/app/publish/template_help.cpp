#include "app/publish/template_help.hpp"

#include "record/default_templates.hpp"

namespace app {

// Lines that start with a tab are meant so: the examples keep the indentation users know them
// by.
const std::string templateHelpText =
    std::string(
        "It is possible to customize the mqtt topic and value string with templates.\n"
        "\n"
        "The following two sets of template variables are available, one for the sensor, one for "
        "its channel(s).\n"
        "Both templates accept every construct of the template language (actions, pipelines, "
        "functions, conditions and loops) and the function jsonesc (js as JSON needs it: an "
        "apostrophe stays as it is, a value that is not a number gives null), see [1].\n"
        "\n"
        "  Sensor:\n"
        "    Serial   number\n"
        "    Name     string\n"
        "    Time     time\n"
        "    Counter  number\n"
        "    Flags    string\n"
        "    Values   array of Channels\n"
        "    Ch       reference to current channel (if --msg-per-channel is used)\n"
        "  Channel:\n"
        "    Number   number\n"
        "    Name     string\n"
        "    Symbol   string\n"
        "    Unit     string\n"
        "    Value    number\n"
        "    Fmt      string\n"
        "\n"
        "Default values:\n"
        "  For the topic:\n") +
    "    " + std::string(record::kDefaultTopicTemplate) + "\n" +
    std::string(
        "  which results in a topic like the following:\n"
        "    VEQ-ZarnSensor/700002\n"
        "\n"
        "  For the value:\n") +
    "    " + std::string(record::kDefaultValueTemplate) + "\n" +
    std::string(
        "  which results in a json string like the following:\n"
        "    "
        "{\"serial\":700002,\"name\":\"T9\",\"time\":\"2023-12-22T13:05:46.3+01:00\",\"values\":[{"
        "\"channel\":1,\"name\":\"Temperature\",\"unit\":\"°C\",\"value\":23.7583}]}\n"
        "\n"
        "Examples:\n"
        "  Customized topic, default json value:\n"
        "    Expected topic: Sensor/700002/T9\n"
        "\tExpected value: default json value\n"
        "\tFlags: --value-as-json\n"
        "\n"
        "\tTopic template:\n"
        "\t  Sensor/{{.Serial}}/{{.Name}}\n"
        "\tValue template:\n"
        "\t  not used\n"
        "\n"
        "  Default topic, new line delimited value:\n"
        "    Expected topic: default topic\n"
        "    Expected value: custom, new line delimited, time in custom format [2]\n"
        "\n"
        "\tTopic template:\n"
        "\t  not used\n"
        "\tValue template:\n"
        "\t  time: {{.Time.Format \"02 Jan 06 15:04 MST\"}}{{printf \"\\n\"}}{{range "
        ".Values}}{{printf \"channel %d: %f\\n\" .Number .Value}}{{end}}\n"
        "\n"
        "  One message per channel:\n"
        "    Expected topic: T9/SN700002/ChX\n"
        "    Expected value: {\"time\":\"2023-12-05 16:35:00.6 +0000 UTC\",\"value\":23.78125}\n"
        "    Flags: --msg-per-channel\n"
        "\n"
        "    Topic template:\n"
        "      {{.Name}}/SN{{.Serial}}/Ch{{.Ch.Number}}\n"
        "    Value template:\n"
        "      {\"time\":\"{{js .Time.UTC}}\",\"value\":{{.Ch.Value}}}\n"
        "\n"
        "References:\n"
        "  [1] https://pkg.go.dev/text/template\n"
        "  [2] https://pkg.go.dev/time#pkg-constants\n");

}  // namespace app
