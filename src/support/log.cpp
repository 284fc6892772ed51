/*
 * Holds the current logger pointer and quotes outside text only when needed.
 */
#include "support/log.hpp"

namespace support::log {

namespace detail {
std::atomic<Logger*> current{nullptr};
}

void SetLogger(Logger* logger) { detail::current.store(logger, std::memory_order_release); }

std::string Shown(std::string_view text) {
  std::string quoted = fmt::format("{:?}", text);
  // Unescaped text grows by just its two quotation marks: ab becomes "ab", size 4.
  if (quoted.size() == text.size() + 2 && std::string_view(quoted).substr(1, text.size()) == text) {
    return std::string(text);
  }
  return quoted;
}

}  // namespace support::log
