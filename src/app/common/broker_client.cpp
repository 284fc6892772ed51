#include "app/common/broker_client.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "mqtt/client.hpp"

namespace app {

namespace {

// On every connection, reconnections included: a run of days should not show it once, at a
// start that nobody reads any more.
void WarnUncheckedHost() {
  std::fputs("warning: --insecure: the broker's host name is not checked against its certificate\n",
             stderr);
}

// The user chose the limit, so a message it holds back is worth a line at every verbosity.
void WarnSkippedLargeMessage(std::string_view topic, std::size_t size) {
  fmt::print(stderr, "warning: --max-message-size: skipped a message of {} bytes on {:?}\n", size,
             topic);
}

}  // namespace

std::unique_ptr<mqtt::Client> createMQTTClient(const BrokerSettings& settings) {
  // The client's defaults already are the program's fixed settings: keep-alive 30 s, ping
  // time-out 10 s, connect time-out 30 s, automatic reconnection up to 10 minutes apart, no
  // retry of the first connection, no will (unless a command sets one), messages handed over
  // in order, subscriptions renewed after a reconnection to a broker that kept no session.
  mqtt::ClientOptions o;
  o.broker = settings.server;
  o.user_name = settings.user;
  o.password = settings.password;
  o.client_id = settings.client_id;
  o.clean_session = settings.clean;
  o.tls = settings.tls;
  if (!o.tls.check_host_name) o.tls.on_unchecked_host = &WarnUncheckedHost;
  o.will = settings.will;
  o.max_message_size = static_cast<std::size_t>(settings.max_message_size);
  o.on_skipped_large_message = &WarnSkippedLargeMessage;
  o.keep_unacknowledged = settings.keep_unacknowledged;
  return std::make_unique<mqtt::Client>(std::move(o));
}

support::Error connectUnlessInterrupted(mqtt::Client& client, const support::Context& ctx,
                                        support::Deadline deadline) {
  const mqtt::Token connected = client.Connect();
  const int first = support::WaitAny({&connected.Done(), &ctx.Done()}, deadline);
  if (first != 0) {
    client.Disconnect(kQuiesce);
    return first == 1 ? ctx.Err() : kDeadlinePassed;
  }
  return connected.Error();
}

}  // namespace app
