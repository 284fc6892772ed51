#pragma once

// The publish command: finds the sensor hubs, identifies the sensor behind each and publishes
// its readings. Takes the typed settings its action built from the command line and the run's
// broker client, and runs on the main thread until `ctx` (cancelled by the first stop signal)
// ends it.

#include "app/common/options.hpp"
#include "support/error.hpp"
#include "support/sync.hpp"

namespace mqtt {
class Client;
}

namespace app {

// Serves the sensor hubs until `ctx` is cancelled.
support::Error cmdPublishMqtt(const PublishSettings& settings, mqtt::Client& client,
                              const support::Context& ctx);

}  // namespace app
