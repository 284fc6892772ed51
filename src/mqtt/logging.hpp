#pragma once

// The client's four log channels. Each channel is silent until a logger is set for it; the
// program routes them into its levelled logger at start-up. Loggers are set once, before any
// client exists, and are then read from the client's thread.

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>

namespace mqtt {

enum class Channel { kError, kCritical, kWarn, kDebug };

// What a channel writes through. Implementations must be safe to call from any thread.
class Logger {
 public:
  virtual ~Logger() = default;
  // Whether lines would be written at all; checked before anything is formatted.
  virtual bool Enabled() const { return true; }
  // One line of the arguments, separated by single spaces.
  virtual void Println(std::initializer_list<std::string_view> args) = 0;
  // One line from a {fmt} format and its arguments.
  virtual void Printf(fmt::string_view format, fmt::format_args args) = 0;
};

// Routes `channel` to `logger` (null: silent). `logger` must outlive every client.
void SetLogger(Channel channel, Logger* logger);
Logger* GetLogger(Channel channel);

namespace detail {
inline bool On(Channel c) {
  Logger* l = GetLogger(c);
  return l != nullptr && l->Enabled();
}
}  // namespace detail

template <typename... Args>
void Logf(Channel c, fmt::format_string<Args...> format, Args&&... args) {
  Logger* l = GetLogger(c);
  if (l == nullptr || !l->Enabled()) return;
  l->Printf(format, fmt::make_format_args(args...));
}

inline void Logln(Channel c, std::initializer_list<std::string_view> args) {
  Logger* l = GetLogger(c);
  if (l == nullptr || !l->Enabled()) return;
  l->Println(args);
}

}  // namespace mqtt
