// The acquisition loop of one sensor, on a scripted bus and a recording sink: how each of its
// waits ends (unplug, interrupt, tick), what it hands over and echoes per cycle, how it stops
// at a template error, and how it waits for and counts the sink's outcomes.

#include "app/publish/acquisition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../zarnbus/fake_bus.hpp"
#include "../zarnbus/payloads.hpp"
#include "app/publish/dropped_readings.hpp"
#include "app/publish/echo_output.hpp"
#include "app/publish/errors.hpp"
#include "log_capture.hpp"
#include "support/log.hpp"
#include "zarnbus/definitions.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using zarnbus::Bytes;
using zarnbus::testing::B;
using zarnbus::testing::ChannelDef;
using zarnbus::testing::FakeBus;

// How long the test waits for something that takes microseconds before it calls the loop
// stuck; only a broken loop ever gets near it.
constexpr auto kGiveUp = 20s;
// How long the slow broker takes to take a message.
constexpr auto kBrokerDelay = 2ms;

// What the sink does with one message.
enum class Take {
  kAtOnce,  // taken before Publish returns
  kRefuse,  // refused at once ("not connected"), as by a client whose connection is down
  kLater,   // taken a moment later, from another thread: a slow broker
  kNever,   // held for good: a stalled connection
};

// What the bus answers in one cycle (a trigger, then a read).
enum class Answer {
  kReading,         // the three channels' values, the counter = the cycle's number
  kNoValues,        // a reading with the counter only
  kTriggerRefused,  // the trigger with status 13, then a good reading
  kReadFails,       // the read fails ("rx timeout")
};

// What happens around the loop, and when.
struct Event {
  enum Kind {
    kNone,
    kUnplug,           // the hub closes, from another thread
    kInterrupt,        // the context is cancelled, from another thread
    kUnplugUnnoticed,  // the hub is gone, but only the idle check tells
  } kind = kNone;
  enum Point {
    kTrigger,  // once the n-th trigger has been answered: during the conversion wait
    kMessage,  // once the sink has the n-th message: in the tick wait, or the wait for the sink
  } after = kTrigger;
  int n = 1;
};

struct Sent {
  std::string topic;
  std::string payload;
  int busy = 0;                 // messages handed over before this one and not taken yet
  std::int64_t arrived_ns = 0;  // wall clock, ns since the epoch
};

std::int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RecordingSink final : public MessageSink {
 public:
  // `takes[i]` for the i-th message; the last one stands for all later ones.
  explicit RecordingSink(std::vector<Take> takes) : takes_(std::move(takes)) {}

  mqtt::Token Publish(std::string_view topic, std::string_view payload) override {
    std::size_t n = 0;
    mqtt::Token token;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      const int busy =
          static_cast<int>(std::count_if(handed_.begin(), handed_.end(), [](const mqtt::Token& t) {
            return !t.Done().IsClosed();
          }));
      sent_.push_back(Sent{std::string(topic), std::string(payload), busy, WallNs()});
      n = sent_.size();
      const Take take =
          released_ || takes_.empty() ? Take::kAtOnce : takes_[std::min(n, takes_.size()) - 1];
      switch (take) {
        case Take::kAtOnce:
          token.Complete();
          break;
        case Take::kRefuse:
          token.Complete(support::Error::New("not connected"));
          break;
        case Take::kLater:
          later_.push_back(token);
          cv_.notify_one();
          break;
        case Take::kNever:
          break;
      }
      handed_.push_back(token);
    }
    if (onMessage) onMessage(n);
    return token;
  }

  // Takes every message held and every later one at once, so that a loop stuck on one can end.
  void ReleaseAll() {
    const std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    for (const mqtt::Token& t : handed_) t.Complete();
  }

  std::vector<Sent> Messages() {
    const std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

  // Called on the loop's thread with the number of messages so far, after each one.
  std::function<void(std::size_t)> onMessage;

 private:
  // The slow broker: takes the held messages one at a time, each a moment after it came.
  void Broker(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!cv_.wait(lock, stop, [this] { return !later_.empty(); })) return;
      const mqtt::Token token = later_.front();
      later_.pop_front();
      lock.unlock();
      std::this_thread::sleep_for(kBrokerDelay);
      token.Complete();
      lock.lock();
    }
  }

  const std::vector<Take> takes_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Sent> sent_;           // guarded by mu_
  std::vector<mqtt::Token> handed_;  // guarded by mu_
  std::deque<mqtt::Token> later_;    // guarded by mu_: for the broker to take
  bool released_ = false;            // guarded by mu_
  std::jthread broker_{[this](const std::stop_token& stop) { Broker(stop); }};  // stopped first
};

// A temporary file to stand for standard output or error.
class CapturedFile {
 public:
  CapturedFile() : f_(std::tmpfile()) {}
  ~CapturedFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;
  std::FILE* get() const { return f_; }
  std::string Text() const {
    std::fflush(f_);
    std::rewind(f_);
    std::string text;
    char buf[512];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  std::FILE* f_;
};

constexpr std::uint32_t kSerial = 4711;

// Identification of a sensor with three channels and the given conversion and pause times
// (ms), as CreateZarnDevice asks for it.
void ScriptIdentification(FakeBus& bus, std::uint16_t conversion_ms, std::uint16_t pause_ms) {
  using namespace zarnbus::testing;
  bus.Reply(DiscoverReply(7, kSerial, 2));
  bus.Reply(Whole(DescriptionPayload("fw")));
  bus.Reply(B({0xDE, 0xAD, 0xBE, 0xEF}));
  bus.Reply(Whole(Class2Payload(
      0, conversion_ms, pause_ms, "TH",
      {ChannelDef{"T", "temperature", "degC", 0x00}, ChannelDef{"RH", "humidity", "%", 0x00},
       ChannelDef{"p", "pressure", "hPa", 0x00}})));
}

void ScriptCycle(FakeBus& bus, Answer answer, int cycle) {
  const auto counter = static_cast<std::uint8_t>(cycle & 0x0F);
  Bytes reading{counter};
  for (float v : {21.5f, 40.25f, 1013.0f}) zarnbus::testing::PutFloat(reading, v);
  switch (answer) {
    case Answer::kReading:
      bus.Reply({});
      bus.Reply(reading);
      break;
    case Answer::kNoValues:
      bus.Reply({});
      bus.Reply(Bytes{counter});
      break;
    case Answer::kTriggerRefused:
      bus.Reply({}, 13);
      bus.Reply(reading);
      break;
    case Answer::kReadFails:
      bus.Reply({});
      bus.Fail(support::Error::New("rx timeout"));
      break;
  }
}

struct Row {
  const char* name;
  // The sensor and the loop's arguments.
  std::uint16_t conversion_ms = 0;
  std::uint16_t pause_ms = 0;
  support::Duration interval = 5ms;
  int count = -1;
  AcquireSettings settings = {};
  const char* topic = "s/{{.Serial}}";
  const char* value = "{{.Counter}}:{{range .Values}} {{.Value}}{{end}}";
  // The world around it.
  std::vector<Answer> bus = {};  // one per cycle; a cycle beyond them reads "no reply scripted"
  std::vector<Take> takes = {Take::kAtOnce};
  Event event = {};
  // What comes out.
  const support::Sentinel* error_is = nullptr;
  const char* error = "";
  std::vector<std::pair<std::string, std::string>> messages = {};  // topic, payload
  // Per message, how many before it the sink had not taken yet; empty: none, for every one.
  std::vector<int> busy = {};
  int reads = 0;  // ReadCurrentData requests
  std::string echo = "";
  const char* note = "";  // on standard error
  std::vector<std::string> log = {};
  // The payloads are the time stamps (ns since the epoch): the loop's start for the first
  // message, the ticks' due times after it.
  bool stamps = false;
};

// Echoes without colour, so that they compare as text.
constexpr OutputStyle kText{.color = false};

const std::string kLost =
    "WARN: "
    "broker connection lost (not connected): readings are dropped until the broker is back";

void Check(const Row& row) {
  testing::LogCapture log;
  auto bus = std::make_shared<FakeBus>();
  const auto session = zarnbus::CreateZarnbus(bus);
  ScriptIdentification(*bus, row.conversion_ms, row.pause_ms);
  auto dev = zarndevice::CreateZarnDevice(session);
  ASSERT_TRUE(dev.ok()) << dev.error().Text();
  for (std::size_t i = 0; i < row.bus.size(); ++i) {
    ScriptCycle(*bus, row.bus[i], static_cast<int>(i + 1));
  }
  const std::size_t identification = bus->requests.size();
  auto templates = record::MessageTemplates::Parse(row.topic, row.value);
  ASSERT_TRUE(templates.ok()) << templates.error().Text();

  support::Context ctx;
  support::Signal reached;   // the loop is at the row's point
  support::Signal finished;  // the loop has returned
  RecordingSink sink(row.takes);
  int triggers = 0;
  bus->afterTransfer = [&](const zarnbus::ZarnTxPkg& request) {
    if (request.Cmd != zarnbus::kCmdTrigger || row.event.after != Event::kTrigger) return;
    if (++triggers != row.event.n) return;
    if (row.event.kind == Event::kUnplugUnnoticed) {
      bus->UnplugUnnoticed();
    } else {
      reached.Close();
    }
  };
  sink.onMessage = [&](std::size_t n) {
    if (row.event.after == Event::kMessage && n == static_cast<std::size_t>(row.event.n)) {
      reached.Close();
    }
  };

  // The hub and the user act from other threads while the loop waits.
  bool stuck = false;
  std::jthread world([&] {
    int which = support::WaitAny({&reached, &finished}, support::After(kGiveUp));
    if (which == 0) {
      if (row.event.kind == Event::kUnplug) bus->CloseFromDevice();
      if (row.event.kind == Event::kInterrupt) ctx.Cancel();
      which = finished.Wait(support::After(kGiveUp)) ? 1 : -1;
    }
    if (which == -1) {
      stuck = true;
      ctx.Cancel();
      sink.ReleaseAll();
    }
  });

  CapturedFile out;
  CapturedFile err;
  EchoOutput echo(::fileno(out.get()));
  DroppedReadings drops;
  const std::int64_t before = WallNs();
  const support::Error got = acquireData(row.settings, ctx, *dev, row.interval, row.count, sink,
                                         *templates, AcquireIo{&echo, err.get(), &drops});
  finished.Close();
  world.join();

  EXPECT_FALSE(stuck) << "the loop did not get to the expected point, or did not end";
  EXPECT_EQ(got.Text(), row.error);
  if (row.error_is != nullptr) {
    EXPECT_TRUE(got.Is(*row.error_is)) << got.Text();
  }

  const std::vector<Sent> sent = sink.Messages();
  ASSERT_EQ(sent.size(), row.messages.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    EXPECT_EQ(sent[i].topic, row.messages[i].first);
    if (!row.stamps) {
      EXPECT_EQ(sent[i].payload, row.messages[i].second);
    }
    EXPECT_EQ(sent[i].busy, row.busy.empty() ? 0 : row.busy.at(i));
  }
  if (row.stamps && !sent.empty()) {
    // The first cycle is stamped with the loop's start (rounded to a tenth of the interval), so
    // the stamp lies between the call and the message's arrival; every later one with its tick.
    const std::int64_t half_unit = (row.interval / 10 / 2).count();
    const std::int64_t first = std::stoll(sent[0].payload);
    EXPECT_LE(before - half_unit, first);
    EXPECT_LE(first, sent[0].arrived_ns + half_unit);
    for (std::size_t i = 1; i < sent.size(); ++i) {
      const std::int64_t step = std::stoll(sent[i].payload) - std::stoll(sent[i - 1].payload);
      EXPECT_GT(step, 0) << i;
      EXPECT_EQ(step % row.interval.count(), 0) << i;
    }
  }

  const auto reads = std::count_if(
      bus->requests.begin() + static_cast<std::ptrdiff_t>(identification), bus->requests.end(),
      [](const zarnbus::ZarnTxPkg& r) { return r.Cmd == zarnbus::kCmdReadCurrentData; });
  EXPECT_EQ(reads, row.reads);
  EXPECT_EQ(out.Text(), row.echo);
  EXPECT_EQ(err.Text(), row.note);
  EXPECT_EQ(log.Lines(), row.log);
}

TEST(Acquisition, Cycles) {
  const Answer kR = Answer::kReading;
  const std::pair<std::string, std::string> r1{"s/4711", "1: 21.5 40.25 1013"};
  const std::pair<std::string, std::string> r2{"s/4711", "2: 21.5 40.25 1013"};
  const char* perChannelTopic = "s/{{.Serial}}/{{.Ch.Symbol}}";
  const char* perChannelValue = "{{.Counter}}:{{.Ch.Value}}";
  const std::vector<std::pair<std::string, std::string>> threeChannels = {
      {"s/4711/T", "1:21.5"}, {"s/4711/RH", "1:40.25"}, {"s/4711/p", "1:1013"}};
  // The JSON form of each channel's entry (--value-as-json with --msg-per-channel).
  const std::string channelJson[] = {
      R"({"channel":1,"name":"temperature","symbol":"T","unit":"degC","value":21.5,"fmt":"%g"})",
      R"({"channel":2,"name":"humidity","symbol":"RH","unit":"%","value":40.25,"fmt":"%g"})",
      R"({"channel":3,"name":"pressure","symbol":"p","unit":"hPa","value":1013,"fmt":"%g"})"};

  const Row rows[] = {
      {.name = "the count ends the loop after as many cycles",
       .count = 2,
       .bus = {kR, kR},
       .messages = {r1, r2},
       .reads = 2},
      {.name = "count 0 is one cycle", .count = 0, .bus = {kR}, .messages = {r1}, .reads = 1},
      // The interval is longer than kGiveUp: a loop that waited for a tick before its first
      // reading would have sent nothing by then.
      {.name = "the first message comes without waiting for a tick; interrupt in the tick wait",
       .interval = 60s,
       .bus = {kR, kR},
       .event = {Event::kInterrupt, Event::kMessage, 1},
       .error_is = &support::ErrCanceled,
       .error = "context canceled",
       .messages = {r1},
       .reads = 1},
      {.name = "stamps: the loop's start, then the ticks' due times",
       .count = 3,
       .value = "{{.Time.UnixNano}}",
       .bus = {kR, kR, kR},
       .messages = {{"s/4711", ""}, {"s/4711", ""}, {"s/4711", ""}},
       .reads = 3,
       .stamps = true},
      {.name = "an interval the sensor cannot keep up with is raised, with a note",
       .pause_ms = 150,
       .interval = 100ms,
       .count = 1,
       .bus = {kR},
       .messages = {r1},
       .reads = 1,
       .note = "parameter 'interval=100ms' too small, adjusting it to 200ms\n"},
      {.name = "a refused trigger is ignored",
       .count = 1,
       .bus = {Answer::kTriggerRefused},
       .messages = {r1},
       .reads = 1},
      {.name = "a failed read ends the loop",
       .settings = {.echo = true, .output = kText},
       .bus = {kR, Answer::kReadFails},
       .error = "rx timeout",
       .messages = {r1},
       .reads = 2,
       .echo = "------\ntopic: 's/4711'\nvalue: '1: 21.5 40.25 1013'\n"},
      {.name = "unplugged during the conversion wait: no read",
       .conversion_ms = 60000,
       .interval = 61s,
       .bus = {kR},
       .event = {Event::kUnplug, Event::kTrigger, 1},
       .error_is = &errDisconnected,
       .error = "disconnected"},
      {.name = "gone unnoticed during the conversion wait: the idle check finds it, no read",
       .conversion_ms = 1,
       .bus = {kR},
       .event = {Event::kUnplugUnnoticed, Event::kTrigger, 1},
       .error_is = &errDisconnected,
       .error = "disconnected"},
      {.name = "interrupted during the conversion wait: no read",
       .conversion_ms = 60000,
       .interval = 61s,
       .bus = {kR},
       .event = {Event::kInterrupt, Event::kTrigger, 1},
       .error_is = &support::ErrCanceled,
       .error = "context canceled"},
      {.name = "unplugged during the tick wait",
       .interval = 60s,
       .bus = {kR, kR},
       .event = {Event::kUnplug, Event::kMessage, 1},
       .error_is = &errDisconnected,
       .error = "disconnected",
       .messages = {r1},
       .reads = 1},
      {.name = "per channel: a message per channel, one echo for the last",
       .count = 1,
       .settings = {.msg_per_channel = true, .echo = true, .output = kText},
       .topic = perChannelTopic,
       .value = perChannelValue,
       .bus = {kR},
       .messages = threeChannels,
       .reads = 1,
       .echo = "------\ntopic: 's/4711/p'\nvalue: '1:1013'\n"},
      {.name = "per channel, a reading without values: nothing sent, an empty echo",
       .count = 1,
       .settings = {.msg_per_channel = true, .echo = true, .output = kText},
       .topic = perChannelTopic,
       .value = perChannelValue,
       .bus = {Answer::kNoValues},
       .reads = 1,
       .echo = "------\ntopic: ''\nvalue: ''\n"},
      {.name = "per channel as JSON, echoed as JSON with --json",
       .count = 1,
       .settings = {.value_as_json = true,
                    .msg_per_channel = true,
                    .echo = true,
                    .output = {.color = false, .json = true}},
       .topic = perChannelTopic,
       .bus = {kR},
       .messages = {{"s/4711/T", channelJson[0]},
                    {"s/4711/RH", channelJson[1]},
                    {"s/4711/p", channelJson[2]}},
       .reads = 1,
       .echo = R"({"topic":"s/4711/p","value":)" + channelJson[2] + "}\n"},
      {.name = "as JSON without --json: the value formatted (pretty here) in the plain block",
       .count = 1,
       .settings = {.value_as_json = true,
                    .msg_per_channel = true,
                    .echo = true,
                    .output = {.pretty = true, .color = false}},
       .topic = "s/{{.Ch.Symbol}}",
       .bus = {kR},
       .messages = {{"s/T", channelJson[0]}, {"s/RH", channelJson[1]}, {"s/p", channelJson[2]}},
       .reads = 1,
       .echo = "------\ntopic: 's/p'\nvalue: '{\n"
               "  \"channel\": 3,\n"
               "  \"name\": \"pressure\",\n"
               "  \"symbol\": \"p\",\n"
               "  \"unit\": \"hPa\",\n"
               "  \"value\": 1013,\n"
               "  \"fmt\": \"%g\"\n"
               "}'\n"},
      {.name = "--json has no effect on the echo of an own template",
       .count = 1,
       .settings = {.echo = true, .output = {.color = false, .json = true}},
       .bus = {kR},
       .messages = {r1},
       .reads = 1,
       .echo = "------\ntopic: 's/4711'\nvalue: '1: 21.5 40.25 1013'\n"},
      {.name = "a template error at the second channel: the first went out, no echo",
       .settings = {.msg_per_channel = true, .echo = true, .output = kText},
       .topic = perChannelTopic,
       .value = "{{if eq .Ch.Number 2}}{{index .Values 9}}{{end}}{{.Ch.Value}}",
       .bus = {kR},
       .error = "template: value:1:24: executing \"value\" at <index .Values 9>: error calling "
                "index: index out of range: 9",
       .messages = {{"s/4711/T", "21.5"}},
       .reads = 1},
      {.name = "a payload larger than MQTT allows stops the template: nothing goes out",
       .count = 1,
       .settings = {.echo = true, .output = kText, .max_payload = 8},
       .value = "{{range 1000}}{{$.Counter}}{{end}}",
       .bus = {kR},
       .error = "template: value: payload larger than MQTT allows",
       .reads = 1},
      {.name = "a topic MQTT refuses, rendered at the second channel",
       .settings = {.msg_per_channel = true, .echo = true, .output = kText},
       .topic = "s/{{if eq .Ch.Number 2}}#{{else}}{{.Ch.Symbol}}{{end}}",
       .value = perChannelValue,
       .bus = {kR},
       .error = "topic template: invalid topic \"s/#\": the wildcard '#' is not allowed in a topic "
                "name",
       .messages = {{"s/T", "1:21.5"}},
       .reads = 1},
      {.name = "refused messages: the outage is told once, its end with the count, and the last "
               "message's outcome is counted when the loop ends",
       .count = 4,
       .bus = {kR, kR, kR, kR},
       .takes = {Take::kRefuse, Take::kRefuse, Take::kAtOnce, Take::kRefuse},
       .messages = {r1, r2, {"s/4711", "3: 21.5 40.25 1013"}, {"s/4711", "4: 21.5 40.25 1013"}},
       .reads = 4,
       .log = {kLost, "WARN: broker is back: 2 readings were dropped while it was away", kLost}},
      {.name = "a slow broker: each message waits until the previous one is taken",
       .count = 2,
       .settings = {.msg_per_channel = true, .output = kText},
       .topic = perChannelTopic,
       .value = perChannelValue,
       .bus = {kR, kR},
       .takes = {Take::kLater},
       .messages = {threeChannels[0],
                    threeChannels[1],
                    threeChannels[2],
                    {"s/4711/T", "2:21.5"},
                    {"s/4711/RH", "2:40.25"},
                    {"s/4711/p", "2:1013"}},
       .reads = 2},
      {.name = "a broker that never takes a message: an interrupt ends the wait, nothing is "
               "counted, the cycle's last channels still go out",
       .interval = 60s,
       .settings = {.msg_per_channel = true, .echo = true, .output = kText},
       .topic = perChannelTopic,
       .value = perChannelValue,
       .bus = {kR, kR},
       .takes = {Take::kNever},
       .event = {Event::kInterrupt, Event::kMessage, 1},
       .error_is = &support::ErrCanceled,
       .error = "context canceled",
       .messages = threeChannels,
       .busy = {0, 1, 2},
       .reads = 1,
       .echo = "------\ntopic: 's/4711/p'\nvalue: '1:1013'\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Check(row);
  }
}

}  // namespace
}  // namespace app
