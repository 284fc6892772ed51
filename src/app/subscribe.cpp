#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "app/json_output.hpp"
#include "app/stdout_writer.hpp"
#include "mqtt/client.hpp"
#include "support/json_writer.hpp"

namespace app {

namespace {

constexpr auto kQuiesce = std::chrono::milliseconds(100);

// Prints one message in the form the options choose. The options are read for every message:
// nothing changes them while the command runs.
void printMessage(const CliContext& ctx, StdoutWriter& out, const mqtt::Message& m) {
  std::string& buf = out.Buffer();
  if (ctx.Bool("value-only")) {
    if (ctx.Bool("json")) {
      buf += formatJsonAsString(ctx, m.payload);
    } else {
      buf += m.payload;
    }
    buf += '\n';
  } else if (!ctx.Bool("json")) {
    buf += "------\ntopic: ";
    buf += m.topic;
    buf += "\nvalue: ";
    buf += m.payload;
    buf += '\n';
  } else if (ctx.Bool("treat-value-as-json")) {
    // The payload goes in as a raw JSON value; the topic is written as a JSON string so that
    // the line is valid JSON whenever the payload is.
    std::string line = "{\"topic\":";
    support::AppendJsonString(line, m.topic);
    line += ",\"value\":";
    line += m.payload;
    line += '}';
    buf += formatJsonAsString(ctx, line);
    buf += '\n';
  } else {
    std::string record = "{\"topic\":";
    support::AppendJsonString(record, m.topic);
    record += ",\"value\":";
    support::AppendJsonString(record, m.payload);
    record += '}';
    buf += formatJsonAsString(ctx, record);
    buf += '\n';
  }
  out.Appended();
}

}  // namespace

support::Error cmdSubscribeMqtt(CliContext& ctx) {
  std::map<std::string, std::uint8_t> filters;
  for (const std::string& t : ctx.StringSlice("topic")) filters[t] = 0;

  std::shared_ptr<mqtt::Client> client = ctx.MetaAs<mqtt::Client>("mqtt");
  if (!client) return support::Error::New("no broker client");

  // Used only on the client's thread: by the handler for each message, and by the idle
  // handler once no further message waits, which writes the batch out.
  std::fflush(stdout);
  auto out = std::make_shared<StdoutWriter>();
  const CliContext* c = &ctx;
  const mqtt::MessageHandler handler = [c, out](const mqtt::Message& m) { printMessage(*c, *out, m); };
  client->SetIdleHandler([out] { out->Flush(); });
  // Without a clean session the broker sends what it kept for the session right after
  // accepting the connection, before the new subscription is in place: the handler is routed
  // first, so those messages are printed rather than dropped.
  for (const auto& [filter, qos] : filters) client->AddRoute(filter, handler);

  // An interrupt also ends the waits for the connection and the subscription, which a broker
  // that stays silent could otherwise hold up for long.
  const mqtt::Token connected = client->Connect();
  if (support::WaitAny({&connected.Done(), &ctx.Ctx().Done()}) != 0) {
    client->Disconnect(kQuiesce);
    return {};
  }
  if (support::Error err = connected.Error()) return err;

  // From here on every way out disconnects.
  const mqtt::Token subscribed = client->SubscribeMultiple(filters, handler);
  if (support::WaitAny({&subscribed.Done(), &ctx.Ctx().Done()}) == 0 && subscribed.Error()) {
    client->Disconnect(kQuiesce);
    return subscribed.Error();
  }
  ctx.Ctx().Done().Wait();
  client->Disconnect(kQuiesce);
  return {};
}

}  // namespace app
