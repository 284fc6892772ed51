#pragma once

// The actions of the two commands and the broker client set-up they share.

#include "app/cli_context.hpp"
#include "support/error.hpp"

namespace app {

// Builds the run's broker client from the global options and stores it in the metadata under
// "mqtt". Errors: "required flag \"broker\" not set" when `broker` is empty. Main thread only,
// before any task of the command exists.
support::Error createMQTTClient(CliContext& ctx);

// The publish command: serves the sensor hubs until the context is cancelled. Runs after
// createMQTTClient succeeded.
support::Error cmdPublishMqtt(CliContext& ctx);

// The subscribe command: prints the messages on the `topic` filters until the context is
// cancelled. Runs after createMQTTClient succeeded.
support::Error cmdSubscribeMqtt(CliContext& ctx);

}  // namespace app
