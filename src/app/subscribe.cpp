#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "app/json_output.hpp"
#include "app/stdout_writer.hpp"
#include "mqtt/client.hpp"

namespace app {

namespace {

// Prints one message in the form the settings choose.
void printMessage(const SubscribeSettings& s, StdoutWriter& out, const mqtt::Message& m) {
  std::string& buf = out.Buffer();
  if (s.value_only) {
    if (s.output.json) {
      buf += formatJsonAsString(s.output, m.payload);
    } else {
      buf += m.payload;
    }
    buf += '\n';
  } else if (!s.output.json) {
    buf += "------\ntopic: ";
    buf += m.topic;
    buf += "\nvalue: ";
    buf += m.payload;
    buf += '\n';
  } else {
    const ValueForm form = s.output.treat_value_as_json ? ValueForm::kRaw : ValueForm::kString;
    buf += formatJsonAsString(s.output, TopicValueJson(m.topic, m.payload, form));
    buf += '\n';
  }
  out.Appended();
}

}  // namespace

support::Error cmdSubscribeMqtt(const SubscribeSettings& settings, mqtt::Client& client,
                                const support::Context& ctx) {
  std::map<std::string, std::uint8_t> filters;
  for (const std::string& t : settings.topics) filters[t] = 0;

  // Used only on the client's thread: by the handler for each message, and by the idle
  // handler once no further message waits, which writes the batch out. Shared with the
  // client's handlers, which it may keep until it is destroyed.
  std::fflush(stdout);
  auto out = std::make_shared<StdoutWriter>();
  const mqtt::MessageHandler handler = [s = settings, out](const mqtt::Message& m) {
    printMessage(s, *out, m);
  };
  client.SetIdleHandler([out] { out->Flush(); });
  // Without a clean session the broker sends what it kept for the session right after
  // accepting the connection, before the new subscription is in place: the handler is routed
  // first, so those messages are printed rather than dropped.
  for (const auto& [filter, qos] : filters) client.AddRoute(filter, handler);

  if (support::Error err = connectUnlessInterrupted(client, ctx)) return err;

  // From here on every way out disconnects. An interrupt also ends the wait for the
  // subscription, which a broker that stays silent could otherwise hold up for long.
  const mqtt::Token subscribed = client.SubscribeMultiple(filters, handler);
  if (support::WaitAny({&subscribed.Done(), &ctx.Done()}) == 0 && subscribed.Error()) {
    client.Disconnect(kQuiesce);
    return subscribed.Error();
  }
  ctx.Done().Wait();
  client.Disconnect(kQuiesce);
  return {};
}

}  // namespace app
