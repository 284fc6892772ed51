#pragma once

// The broker client set-up both commands share: the run's client built from the broker
// settings, and a connection that an interrupt or a deadline can cut short.

#include <chrono>
#include <memory>

#include "app/common/broker_settings.hpp"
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

}  // namespace app
