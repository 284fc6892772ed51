/*
 * Connects the MQTT client's log channels to the application log through three adapters, one per
 * severity. Each adapter carries two closures, one for format strings and one for argument lists,
 * and both ask the log whether their kind is enabled before they build any text, so a disabled
 * channel costs no formatting.
 */
#include "app/mqtt_logger.hpp"

#include <string>

#include "support/logger.hpp"

namespace app {

namespace {

using support::appLogger;
using support::log::Kind;

mqttLogger::FormatFn FormatInto(Kind kind) {
  return [kind](fmt::string_view format, fmt::format_args args) {
    if (!appLogger.Enabled(kind)) return;
    appLogger.Write(kind, fmt::vformat(format, args));
  };
}

// Each argument in its text form, separated by single spaces, as the logger's ...Ln lines are.
mqttLogger::LineFn LinesInto(Kind kind) {
  return [kind](std::initializer_list<std::string_view> args) {
    if (!appLogger.Enabled(kind)) return;
    std::string line;
    bool first = true;
    for (std::string_view a : args) {
      if (!first) line += ' ';
      line += a;
      first = false;
    }
    appLogger.Write(kind, line);
  };
}

}  // namespace

bool mqttLogger::Enabled() const { return appLogger.Enabled(kind_); }

void routeMqttLogging() {
  // Static storage keeps the adapters alive after this function returns, since the client is given
  // plain pointers to them.
  static mqttLogger error_logger(Kind::kError, FormatInto(Kind::kError), LinesInto(Kind::kError));
  static mqttLogger warn_logger(Kind::kWarn, FormatInto(Kind::kWarn), LinesInto(Kind::kWarn));
  static mqttLogger debug_logger(Kind::kDebug, FormatInto(Kind::kDebug), LinesInto(Kind::kDebug));
  mqtt::SetLogger(mqtt::Channel::kError, &error_logger);
  mqtt::SetLogger(mqtt::Channel::kCritical, &warn_logger);
  mqtt::SetLogger(mqtt::Channel::kWarn, &warn_logger);
  mqtt::SetLogger(mqtt::Channel::kDebug, &debug_logger);
}

}  // namespace app
