#pragma once

// The actions of the two commands and the broker client set-up they share. Each takes the
// typed settings its action built from the command line and the run's broker client, and runs
// on the main thread until `ctx` (cancelled by the first SIGINT) ends it.

#include <memory>

#include "app/options.hpp"
#include "support/error.hpp"
#include "support/sync.hpp"

namespace mqtt {
class Client;
}

namespace app {

// The run's broker client for `settings`. Building it does not touch the network; the command
// connects.
std::unique_ptr<mqtt::Client> createMQTTClient(const BrokerSettings& settings);

// The publish command: serves the sensor hubs until `ctx` is cancelled.
support::Error cmdPublishMqtt(const PublishSettings& settings, mqtt::Client& client,
                              const support::Context& ctx);

// The subscribe command: prints the messages on the settings' topic filters until `ctx` is
// cancelled.
support::Error cmdSubscribeMqtt(const SubscribeSettings& settings, mqtt::Client& client,
                                const support::Context& ctx);

}  // namespace app
