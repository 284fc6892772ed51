#include "support/log.hpp"

namespace support::log {

namespace detail {
std::atomic<Logger*> current{nullptr};
}

void SetLogger(Logger* logger) { detail::current.store(logger, std::memory_order_release); }

}  // namespace support::log
