#include <memory>

#include "app/broker_settings.hpp"
#include "app/commands.hpp"
#include "mqtt/client.hpp"

namespace app {

support::Error createMQTTClient(CliContext& ctx) {
  auto settings = brokerSettingsFrom(ctx);
  if (!settings) return settings.error();

  // The client's defaults already are the program's fixed settings: keep-alive 30 s, ping
  // time-out 10 s, connect time-out 30 s, automatic reconnection up to 10 minutes apart, no
  // retry of the first connection, no will, messages handed over in order.
  mqtt::ClientOptions o;
  o.broker = settings->server;
  o.user_name = settings->user;
  o.password = settings->password;
  o.client_id = settings->client_id;
  o.clean_session = settings->clean;
  // Building the client does not touch the network; the command connects.
  ctx.Meta()["mqtt"] = std::make_shared<mqtt::Client>(std::move(o));
  return {};
}

}  // namespace app
