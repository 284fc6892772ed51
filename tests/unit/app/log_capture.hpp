#pragma once

// Captures the warnings and errors written through the log facade while it lives, each line
// prefixed with its kind ("WARN: ", "ERROR: "). Threads of the code under test may log while
// the test reads the lines.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace app::testing {

class LogCapture final : public support::log::Logger {
 public:
  LogCapture() { support::log::SetLogger(this); }
  ~LogCapture() override { support::log::SetLogger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool Enabled(support::log::Kind kind) const override {
    return kind == support::log::Kind::kWarn || kind == support::log::Kind::kError;
  }
  void Write(support::log::Kind kind, std::string_view text) override {
    const std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back((kind == support::log::Kind::kWarn ? "WARN: " : "ERROR: ") +
                     std::string(text));
  }
  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace app::testing
