#pragma once

// The levelled logger: prefixed lines on one stream, one line at a time under a mutex.
// Level 0 (or less) writes nothing, 1 errors and warnings, 2 also info, 3 and more also debug.
// Formats use {fmt} notation; a caller's format never carries its own line break.

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "support/log.hpp"

namespace support {

class Logger final : public log::Logger {
 public:
  // Writes to `w`, which must stay open while the logger is used. Starts at level 0.
  explicit Logger(std::FILE* w) : w_(w) {}

  // Stores the level; takes no lock. Meant to be called once, before other threads log.
  void SetLogLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int LogLevel() const { return level_.load(std::memory_order_relaxed); }

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    Logf(log::Kind::kDebug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    Logf(log::Kind::kInfo, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    Logf(log::Kind::kWarn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Logf(log::Kind::kError, format, std::forward<Args>(args)...);
  }

  // Plain lines: the arguments in their default text form, separated by single spaces.
  template <typename... Args>
  void DebugLn(const Args&... args) { Ln(log::Kind::kDebug, args...); }
  template <typename... Args>
  void InfoLn(const Args&... args) { Ln(log::Kind::kInfo, args...); }
  template <typename... Args>
  void WarnLn(const Args&... args) { Ln(log::Kind::kWarn, args...); }
  template <typename... Args>
  void ErrorLn(const Args&... args) { Ln(log::Kind::kError, args...); }

  bool Enabled(log::Kind kind) const override;
  void Write(log::Kind kind, std::string_view text) override;

 private:
  template <typename... Args>
  void Logf(log::Kind kind, fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(kind)) return;
    Write(kind, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Ln(log::Kind kind, const Args&... args) {
    if (!Enabled(kind)) return;
    std::string text;
    bool first = true;
    ((text.append(first ? "" : " "), fmt::format_to(std::back_inserter(text), "{}", args),
      first = false),
     ...);
    Write(kind, text);
  }

  // Constant after construction.
  std::FILE* const w_;
  // Written once before other threads start; read without the lock.
  std::atomic<int> level_{0};
  // Held for the write of each whole line.
  std::mutex l_;
};

// The process-wide logger, writing to standard error, level 0 until the verbosity hook runs.
extern Logger appLogger;

}  // namespace support
