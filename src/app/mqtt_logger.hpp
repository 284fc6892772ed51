#pragma once

// The adapter through which the MQTT client's four log channels write into appLogger.

#include <functional>
#include <initializer_list>
#include <string_view>

#include "mqtt/logging.hpp"
#include "support/log.hpp"

namespace app {

class mqttLogger final : public mqtt::Logger {
 public:
  using FormatFn = std::function<void(fmt::string_view, fmt::format_args)>;
  using LineFn = std::function<void(std::initializer_list<std::string_view>)>;

  // `kind` only decides whether anything is formatted at all; `f` and `ln` write the line.
  mqttLogger(support::log::Kind kind, FormatFn f, LineFn ln)
      : kind_(kind), f_(std::move(f)), ln_(std::move(ln)) {}

  bool Enabled() const override;
  void Println(std::initializer_list<std::string_view> args) override { ln_(args); }
  void Printf(fmt::string_view format, fmt::format_args args) override { f_(format, args); }

 private:
  const support::log::Kind kind_;
  const FormatFn f_;
  const LineFn ln_;
};

// Routes the client's ERROR channel to appLogger's errors, CRITICAL and WARN to its warnings
// (critical messages are written as warnings) and DEBUG to its debug lines. Called once at
// start-up, before any client exists.
void routeMqttLogging();

}  // namespace app
