#include "app/broker_settings.hpp"
#include "app/commands.hpp"

namespace app {

support::Error createMQTTClient(CliContext& ctx) {
  auto settings = brokerSettingsFrom(ctx);
  if (!settings) return settings.error();
  // No broker client is part of this build yet: the commands report that themselves.
  return {};
}

}  // namespace app
