#include "app/subscribe/subscribe.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "app/common/broker_client.hpp"
#include "app/common/stdout_writer.hpp"
#include "app/subscribe/message_output.hpp"
#include "mqtt/client.hpp"

namespace app {

namespace {

// The run's standard output. It is abandoned as soon as the run is interrupted, for as long as
// it exists: the client's handlers keep it until the client is destroyed, after the command has
// returned, and a reader that stopped reading must not hold up that end either.
class RunOutput final : public support::Waiter {
 public:
  explicit RunOutput(const support::Context& ctx) : done_(ctx.Done()), guard_(&done_, this) {
    if (done_.Ready()) writer_.Abandon();
  }
  // What is left goes out (unless abandoned) while an interrupt can still abandon it.
  ~RunOutput() { writer_.Flush(); }
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

  void Notify() override {
    if (done_.Ready()) writer_.Abandon();
  }
  StdoutWriter& Writer() { return writer_; }

 private:
  StdoutWriter writer_;
  const support::Signal& done_;
  support::WatchGuard guard_;
};

// A message this large leaves freed memory behind that the allocator would otherwise keep.
constexpr std::size_t kLargeMessage = 1 << 20;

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
  for (const std::string& t : settings.topics) filters[t] = settings.qos;

  // Used only on the client's thread: by the handler for each message, and by the idle
  // handler once no further message waits, which writes the batch out. Shared with the
  // client's handlers, which it may keep until it is destroyed.
  std::fflush(stdout);
  auto run_output = std::make_shared<RunOutput>(ctx);
  const std::shared_ptr<StdoutWriter> out(run_output, &run_output->Writer());
  auto tally = std::make_shared<Tally>();
  auto large_seen = std::make_shared<bool>(false);
  const MessageForm form{settings.value_only, settings.output, ::isatty(STDOUT_FILENO) == 1};
  // The handlers live in the client, so they may keep a reference to it.
  const mqtt::MessageHandler handler = [s = settings, form, out, tally, large_seen,
                                        &client](const mqtt::Message& m) {
    // Only this thread writes the count.
    const std::uint64_t printed = tally->printed.load(std::memory_order_relaxed);
    // Messages that arrive after the last one counted, before the connection is closed, are
    // not printed, nor those after an interrupt, whose output is dropped; so they are not
    // acknowledged either, and a kept session holds them for the next run (after an
    // interrupt, with the batch's earlier messages: see the idle handler).
    if ((s.count != 0 && printed >= s.count) || out->Abandoned()) {
      client.StopAcknowledging();
      return;
    }
    PrintMessage(form, *out, m.topic, m.payload);
    if (m.payload.size() >= kLargeMessage) *large_seen = true;
    tally->printed.store(printed + 1, std::memory_order_release);
    if (printed + 1 == s.count) {
      // Out before the command's thread, woken next, ends the program.
      out->Flush();
      tally->enough.Close();
    }
  };
  client.SetIdleHandler([out, large_seen, &client] {
    out->Flush();
    // An interrupt during the batch or its write dropped output that was still buffered: those
    // messages come again from a kept session rather than being acknowledged unseen.
    if (out->Abandoned()) client.StopAcknowledging(/*withdraw_waiting=*/true);
    if (*large_seen) {
      *large_seen = false;
      ::malloc_trim(0);
    }
  });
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
