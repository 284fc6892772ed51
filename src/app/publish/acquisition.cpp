#include "app/publish/acquisition.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/common/json_output.hpp"
#include "app/publish/acquisition_timing.hpp"
#include "app/publish/dropped_readings.hpp"
#include "app/publish/echo_output.hpp"
#include "app/publish/errors.hpp"
#include "app/publish/measurement_fill.hpp"
#include "mqtt/client.hpp"
#include "mqtt/packet.hpp"
#include "support/sync.hpp"
#include "support/ticker.hpp"

namespace app {

namespace {

using support::Clock;
using support::Duration;

// The waits of one loop: each ends early when the hub's session ends or the program is
// interrupted. The link does not watch an idle hub all the time, so a wait that runs its full
// length asks the session whether the hub is still there before it returns: a hub unplugged
// during a wait ends the loop as "disconnected", never as an error of the next exchange.
// The loop waits twice per reading on the same two sources, so it stays registered with them.
class LoopWaits {
 public:
  LoopWaits(zarnbus::Zarnbus& bus, const support::Context& ctx)
      : bus_(bus), ctx_(ctx), sources_({&bus.Disconnected(), &ctx.Done()}) {}

  // Waits `d` after the trigger.
  support::Error waitConversion(Duration d) { return wait(Clock::now() + d); }

  // Waits for the ticker's next tick; on success `due` is the moment the tick fell due.
  support::Error waitTick(support::Ticker& ticker, support::Deadline& due) {
    support::Error err = wait(ticker.Next());
    if (!err) due = ticker.Take();
    return err;
  }

 private:
  support::Error wait(support::Deadline until) {
    const int which = sources_.Wait(until);
    if (which == 1) return ctx_.Err();
    if (which != 0) {
      bus_.CheckIdle();
      if (!bus_.Disconnected().IsClosed()) return {};
    }
    return errDisconnected;
  }

  zarnbus::Zarnbus& bus_;
  const support::Context& ctx_;
  support::WaitSet sources_;
};

// The wall-clock time of a steady-clock moment, as seconds and nanoseconds since the epoch;
// the two clocks are tied together once at the loop's start, so stamps stay evenly spaced even
// if the wall clock is stepped meanwhile.
class WallClockMap {
 public:
  WallClockMap()
      : steady_(Clock::now()),
        wall_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count()) {}

  UnixTime At(support::Deadline t) const {
    const std::int64_t ns =
        wall_ns_ + std::chrono::duration_cast<std::chrono::nanoseconds>(t - steady_).count();
    std::int64_t sec = ns / 1'000'000'000;
    std::int64_t nsec = ns % 1'000'000'000;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      --sec;
    }
    return UnixTime{sec, static_cast<std::int32_t>(nsec)};
  }
  support::Deadline Start() const { return steady_; }

 private:
  support::Deadline steady_;
  std::int64_t wall_ns_;
};

// The loop's publishing, with at most one message of its sensor in the client's hands. Each
// publish first waits until the client has taken the previous message (or refused it at once),
// then hands over the next. Waiting right after each publish would cost the sensor's thread one
// more wake-up per message; by the next publish the client has long taken the previous one, so
// this wait costs nothing, and a stalled connection still cannot pile messages up. A reading
// that cannot be delivered is not retried, only counted in `drops` (when given), which reports
// an outage once. The wait also ends on interrupt, so a stalled connection cannot hold the loop.
class Publisher {
 public:
  Publisher(MessageSink& sink, const support::Context& ctx, DroppedReadings* drops)
      : sink_(sink), ctx_(ctx), drops_(drops) {}
  ~Publisher() { settle(); }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  void Publish(const std::string& topic, const std::string& payload) {
    settle();
    pending_ = sink_.Publish(topic, payload);
  }

 private:
  // Out of line, as -O2 keeps it anyway: inlined into the loop at -O3, GCC 12 loses track of
  // nothing being pending before the first publish and wrongly warns that the token may be used
  // uninitialized.
  [[gnu::noinline]] void settle() {
    if (!pending_) return;
    const mqtt::Token token = std::move(*pending_);
    pending_.reset();
    if (support::WaitAny({&token.Done(), &ctx_.Done()}) != 0) return;
    if (drops_ != nullptr) drops_->Outcome(token.Error());
  }

  MessageSink& sink_;
  const support::Context& ctx_;
  DroppedReadings* const drops_;
  std::optional<mqtt::Token> pending_;
};

void Echo(const AcquireSettings& s, const std::string& topic, const std::string& payload,
          EchoOutput& out) {
  std::string block;
  const bool as_json = s.value_as_json || s.output.treat_value_as_json;
  if (as_json && s.output.json) {
    block = formatJsonAsString(s.output, TopicValueJson(topic, payload, ValueForm::kRaw));
    block.push_back('\n');
  } else {
    block = fmt::format("------\ntopic: '{}'\nvalue: '{}'\n", topic,
                        as_json ? formatJsonAsString(s.output, payload) : payload);
  }
  out.Write(block);
}

}  // namespace

mqtt::Token ClientSink::Publish(std::string_view topic, std::string_view payload) {
  return client_.Publish(topic, qos_, false, payload);
}

static_assert(record::kMaxPayload == mqtt::kMaxRemainingLength);

support::Error RenderPublishable(const record::MessageTemplates& templates,
                                 const record::jsonMeas& meas, record::ValueAsJson value_as_json,
                                 std::string& topic, std::string& payload,
                                 std::size_t max_payload) {
  if (support::Error err =
          record::renderMessage(templates, meas, value_as_json, topic, payload, max_payload)) {
    return err;
  }
  if (support::Error err = mqtt::ValidateTopicName(topic)) return err.Wrap("topic template");
  return {};
}

support::Error acquireData(const AcquireSettings& settings, const support::Context& ctx,
                           const zarndevice::ZarnDevice& dev, Duration interval, int count,
                           MessageSink& sink, const record::MessageTemplates& templates,
                           AcquireIo io) {
  const record::ValueAsJson value_as_json =
      settings.value_as_json ? record::ValueAsJson::kYes : record::ValueAsJson::kNo;
  const Duration conv = dev.ConversionTime();
  const Duration pause = dev.PauseTime();
  if (auto adjusted = AdjustedInterval(interval, conv, pause)) {
    fmt::print(io.err, "parameter 'interval={}' too small, adjusting it to {}\n",
               support::FormatDuration(interval), support::FormatDuration(*adjusted));
    std::fflush(io.err);
    interval = *adjusted;
  }

  // The slack applies to this thread's own waits only; the thread is this sensor's.
  (void)prctl(
      PR_SET_TIMERSLACK,
      static_cast<unsigned long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(WakeSlack(interval)).count()),
      0UL, 0UL, 0UL);

  const WallClockMap clock;
  support::Ticker ticker(interval, clock.Start());
  support::Deadline last_tick = clock.Start();
  const Duration stamp_unit = interval / 10;

  record::jsonMeas meas = NewMeas(dev);
  std::string topic;
  std::string payload;

  zarnbus::Zarnbus& bus = *dev.Bus();
  LoopWaits waits(bus, ctx);
  Publisher publisher(sink, ctx, io.drops);

  for (;;) {
    (void)bus.Trigger();  // a failed trigger shows up in the read that follows
    if (support::Error err = waits.waitConversion(conv)) return err;
    auto reading = bus.ReadCurrentData(false);
    if (!reading.ok()) return reading.error();

    const UnixTime stamp = RoundTime(clock.At(last_tick), stamp_unit);
    fillMeas(meas, dev, *reading, tmpl::TimeLocal(stamp.sec, stamp.nsec));

    topic.clear();
    payload.clear();
    if (settings.msg_per_channel) {
      const std::size_t n = meas.Values.size();
      for (std::size_t i = 0; i < n; ++i) {
        meas.Ch = &meas.Values[i];
        if (support::Error err = RenderPublishable(templates, meas, value_as_json, topic, payload,
                                                   settings.max_payload)) {
          meas.Ch = nullptr;
          return err;
        }
        publisher.Publish(topic, payload);
      }
      meas.Ch = nullptr;
    } else {
      meas.Ch = nullptr;
      if (support::Error err = RenderPublishable(templates, meas, value_as_json, topic, payload,
                                                 settings.max_payload)) {
        return err;
      }
      publisher.Publish(topic, payload);
    }

    if (settings.echo && io.echo != nullptr) Echo(settings, topic, payload, *io.echo);

    if (count > 0) --count;
    if (count == 0) return {};

    if (support::Error err = waits.waitTick(ticker, last_tick)) return err;
  }
}

}  // namespace app
