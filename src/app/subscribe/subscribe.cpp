#include "app/subscribe/subscribe.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "app/common/broker_client.hpp"
#include "app/common/json_output.hpp"
#include "app/subscribe/stdout_writer.hpp"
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

// How far a subscription with a count has got. The handler, on the client's thread, counts;
// the command's thread reads the count once the wait is over.
struct Tally {
  std::atomic<std::uint64_t> printed{0};
  support::Signal enough;  // closed once the count of messages has been printed
};

// The end of a run whose time ran out: a normal one unless messages were still missing.
support::Error TimedOut(const SubscribeSettings& s, const Tally& tally) {
  if (s.count == 0) return {};
  return support::Error::Format("timeout: {} of {} {} arrived",
                                tally.printed.load(std::memory_order_acquire), s.count,
                                s.count == 1 ? "message" : "messages");
}

}  // namespace

support::Error cmdSubscribeMqtt(const SubscribeSettings& settings, mqtt::Client& client,
                                const support::Context& ctx) {
  // The time-out counts from here, so that it bounds connecting too.
  const support::Deadline deadline =
      settings.timeout ? support::After(*settings.timeout) : support::kNoDeadline;
  std::map<std::string, std::uint8_t> filters;
  for (const std::string& t : settings.topics) filters[t] = 0;

  // Used only on the client's thread: by the handler for each message, and by the idle
  // handler once no further message waits, which writes the batch out. Shared with the
  // client's handlers, which it may keep until it is destroyed.
  std::fflush(stdout);
  auto out = std::make_shared<StdoutWriter>();
  auto tally = std::make_shared<Tally>();
  const mqtt::MessageHandler handler = [s = settings, out, tally](const mqtt::Message& m) {
    // Only this thread writes the count.
    const std::uint64_t printed = tally->printed.load(std::memory_order_relaxed);
    // Messages that arrive after the last one counted, before the connection is closed, are
    // not printed.
    if (s.count != 0 && printed >= s.count) return;
    printMessage(s, *out, m);
    tally->printed.store(printed + 1, std::memory_order_release);
    if (printed + 1 == s.count) {
      // Out before the command's thread, woken next, ends the program.
      out->Flush();
      tally->enough.Close();
    }
  };
  client.SetIdleHandler([out] { out->Flush(); });
  // Without a clean session the broker sends what it kept for the session right after
  // accepting the connection, before the new subscription is in place: the handler is routed
  // first, so those messages are printed rather than dropped.
  for (const auto& [filter, qos] : filters) client.AddRoute(filter, handler);

  if (support::Error err = connectUnlessInterrupted(client, ctx, deadline)) {
    // Without a connection nothing was listened to: that is no normal end, even without a count.
    return err.Is(kDeadlinePassed)
               ? support::Error::New("timeout: the broker did not accept the connection in time")
               : err;
  }

  // From here on every way out disconnects. An interrupt also ends the wait for the
  // subscription, which a broker that stays silent could otherwise hold up for long; so do the
  // count (a kept session's messages may complete it first) and the time-out.
  const mqtt::Token subscribed = client.SubscribeMultiple(filters, handler);
  if (support::WaitAny({&subscribed.Done(), &ctx.Done(), &tally->enough}, deadline) == 0 &&
      subscribed.Error()) {
    client.Disconnect(kQuiesce);
    return subscribed.Error();
  }
  support::WaitAny({&ctx.Done(), &tally->enough}, deadline);
  client.Disconnect(kQuiesce);
  if (tally->enough.IsClosed() || ctx.Canceled()) return {};
  return TimedOut(settings, *tally);
}

}  // namespace app
