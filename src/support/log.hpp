#pragma once

// The logging facade: a replaceable logger behind forwarding functions, the one way the
// protocol, USB and MQTT code log. It is silent until the front end installs a logger (with -vv
// and more). A line that would not be written costs a load and a comparison: nothing is
// formatted.

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace support::log {

// The kinds of lines; each has its own prefix and the level from which it is written.
enum class Kind { kError, kWarn, kInfo, kDebug };

// What a logger behind the facade provides. Implementations must be safe to call from any
// thread.
class Logger {
 public:
  virtual ~Logger() = default;
  // Whether a line of `kind` would be written; checked before anything is formatted.
  virtual bool Enabled(Kind kind) const = 0;
  // Writes one line of `kind`: the kind's prefix, `text`, a line break.
  virtual void Write(Kind kind, std::string_view text) = 0;
};

namespace detail {
extern std::atomic<Logger*> current;
}

// Text from outside the program (a hub's USB serial number or product name) as a line shows
// it: as it is when it has nothing to escape; otherwise quoted, with control characters and
// invalid bytes escaped ("\x1b"), as topics are in messages, so that a device cannot send
// escape sequences to a terminal through the program's lines.
std::string Shown(std::string_view text);

// Replaces the current logger (null: silent again). Called once, before other threads log;
// the logger must outlive every later log call.
void SetLogger(Logger* logger);

template <typename... Args>
void Logf(Kind kind, fmt::format_string<Args...> format, Args&&... args) {
  Logger* l = detail::current.load(std::memory_order_acquire);
  if (l == nullptr || !l->Enabled(kind)) return;
  l->Write(kind, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Kind::kDebug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Kind::kWarn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Kind::kError, format, std::forward<Args>(args)...);
}

}  // namespace support::log
