#include <memory>

#include "app/commands.hpp"
#include "mqtt/client.hpp"

namespace app {

std::unique_ptr<mqtt::Client> createMQTTClient(const BrokerSettings& settings) {
  // The client's defaults already are the program's fixed settings: keep-alive 30 s, ping
  // time-out 10 s, connect time-out 30 s, automatic reconnection up to 10 minutes apart, no
  // retry of the first connection, no will (unless a command sets one), messages handed over in order, subscriptions
  // renewed after a reconnection to a broker that kept no session.
  mqtt::ClientOptions o;
  o.broker = settings.server;
  o.user_name = settings.user;
  o.password = settings.password;
  o.client_id = settings.client_id;
  o.clean_session = settings.clean;
  if (settings.will) {
    o.will = mqtt::Will{settings.will->topic, settings.will->payload, settings.will->qos,
                        settings.will->retained};
  }
  return std::make_unique<mqtt::Client>(std::move(o));
}

support::Error connectUnlessInterrupted(mqtt::Client& client, const support::Context& ctx) {
  const mqtt::Token connected = client.Connect();
  if (support::WaitAny({&connected.Done(), &ctx.Done()}) != 0) {
    client.Disconnect(kQuiesce);
    return ctx.Err();
  }
  return connected.Error();
}

}  // namespace app
