/*
 * Keeps one atomic logger pointer per channel, indexed by enum value; static initialisation leaves
 * them null, so channels start silent.
 */
#include "mqtt/logging.hpp"

#include <atomic>

namespace mqtt {

namespace {
std::atomic<Logger*> loggers[4];
}

void SetLogger(Channel channel, Logger* logger) {
  loggers[static_cast<int>(channel)].store(logger, std::memory_order_release);
}

Logger* GetLogger(Channel channel) {
  return loggers[static_cast<int>(channel)].load(std::memory_order_acquire);
}

}  // namespace mqtt
