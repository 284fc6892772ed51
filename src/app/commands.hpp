#pragma once

// The actions of the two commands and the broker client set-up they share. Each takes the
// typed settings its action built from the command line and the run's broker client, and runs
// on the main thread until `ctx` (cancelled by the first SIGINT) ends it.

#include <chrono>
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

// How long a disconnect waits for the packets already queued.
inline constexpr std::chrono::milliseconds kQuiesce{100};

// What connectUnlessInterrupted returns when its deadline came first.
inline constexpr support::Sentinel kDeadlinePassed{"deadline passed"};

// Connects `client` and waits until the connection is up, has failed, `ctx` is cancelled or
// `deadline` has passed, whichever comes first: a broker that accepts the connection but never
// answers cannot hold up an interrupt until the connect time-out. Returns the connection's
// error, or, after disconnecting, `ctx.Err()` (a normal end for the exit reporting) or
// kDeadlinePassed.
support::Error connectUnlessInterrupted(mqtt::Client& client, const support::Context& ctx,
                                        support::Deadline deadline = support::kNoDeadline);

// The publish command: serves the sensor hubs until `ctx` is cancelled.
support::Error cmdPublishMqtt(const PublishSettings& settings, mqtt::Client& client,
                              const support::Context& ctx);

// The subscribe command: prints the messages on the settings' topic filters until `ctx` is
// cancelled, the settings' count of messages has been printed, or their time-out has passed
// since the call. A time-out before the count is an error ("timeout: 1 of 3 messages
// arrived"); the other ends are normal ones.
support::Error cmdSubscribeMqtt(const SubscribeSettings& settings, mqtt::Client& client,
                                const support::Context& ctx);

}  // namespace app
