#pragma once

// The watch command: a live view of every sensor in the terminal. Takes the typed settings its
// action built from the command line and the run's broker client, and runs on the main thread.

#include "app/common/options.hpp"
#include "support/error.hpp"
#include "support/sync.hpp"

namespace mqtt {
class Client;
}

namespace app {

// Shows what arrives on the settings' topic filters until 'q' is pressed or `ctx` is cancelled
// (both normal ends). Standard output must be a terminal. The connection and the subscription
// are made as the subscribe command makes them; the client reconnects and renews them.
support::Error cmdWatchMqtt(const WatchSettings& settings, mqtt::Client& client,
                            const support::Context& ctx);

}  // namespace app
