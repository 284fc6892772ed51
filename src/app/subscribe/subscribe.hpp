#pragma once

// The subscribe command: prints what arrives on topic filters. Takes the typed settings its
// action built from the command line and the run's broker client, and runs on the main thread.

#include "app/common/options.hpp"
#include "support/error.hpp"
#include "support/sync.hpp"

namespace mqtt {
class Client;
}

namespace app {

// Prints the messages on the settings' topic filters until `ctx` is cancelled, the settings'
// count of messages has been printed, or their time-out has passed since the call. A time-out
// before the count is an error ("timeout: 1 of 3 messages arrived"); the other ends are normal
// ones.
support::Error cmdSubscribeMqtt(const SubscribeSettings& settings, mqtt::Client& client,
                                const support::Context& ctx);

}  // namespace app
