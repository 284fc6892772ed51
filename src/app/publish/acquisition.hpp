#pragma once

// The acquisition loop of one sensor: trigger, wait for the conversion, read, fill the
// measurement record, publish one message (or one per channel), echo on request, wait for the
// next tick.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/common/options.hpp"
#include "mqtt/token.hpp"
#include "record/render.hpp"
#include "support/duration.hpp"
#include "support/error.hpp"
#include "support/sync.hpp"
#include "zarndevice/device.hpp"

namespace mqtt {
class Client;
}

namespace app {

class DroppedReadings;
class EchoOutput;

// Where the loop hands its messages: the broker client in the program (ClientSink), a recorder
// in tests. The loops of all sensors may share one sink and call it from their own threads.
class MessageSink {
 public:
  // Hands one message over. The token ends once the message has been taken, or refused; its
  // error means the reading does not reach the broker.
  virtual mqtt::Token Publish(std::string_view topic, std::string_view payload) = 0;

 protected:
  ~MessageSink() = default;
};

// The program's sink: publishes through `client` at `qos` (0 unless asked), not retained. Only
// refers to `client`, which must outlive it.
class ClientSink final : public MessageSink {
 public:
  explicit ClientSink(mqtt::Client& client, std::uint8_t qos = 0) : client_(client), qos_(qos) {}
  mqtt::Token Publish(std::string_view topic, std::string_view payload) override;

 private:
  mqtt::Client& client_;
  const std::uint8_t qos_;
};

// Where the loop writes: the echo of each cycle (none when null) and the interval adjustment
// note, and where it counts the readings the broker did not get (none when null).
struct AcquireIo {
  EchoOutput* echo = nullptr;
  std::FILE* err = stderr;
  DroppedReadings* drops = nullptr;
};

// Renders one message of `meas` (renderMessage) and checks its topic: a topic that MQTT does not
// allow (a wildcard, invalid UTF-8, too long, ...) would be refused by the client or make the
// broker close the connection, so it is the topic template's error ("topic template: ..."), like
// a failure while executing it.
support::Error RenderPublishable(const record::MessageTemplates& templates,
                                 const record::jsonMeas& meas, record::ValueAsJson value_as_json,
                                 std::string& topic, std::string& payload,
                                 std::size_t max_payload = record::kMaxPayload);

// Measures `dev` every `interval` (raised to what the sensor can keep up with, with a note on
// `io.err`) and hands each reading to `sink`, in the forms `settings` ask for, one message at a
// time: the next goes out once the sink has taken the previous one (or `ctx` is cancelled).
// Runs until an error, or for `count` cycles when `count` > 0 (one cycle for 0; -1 never ends by
// count). Returns app::errDisconnected when the hub's session ends, `ctx.Err()` once `ctx` is
// cancelled, the error of ReadCurrentData, a template execution error, or an error of the topic
// template when it renders a topic that MQTT does not allow. Runs on the sensor's own worker
// thread; `settings`, `sink` and `templates` are shared read-only with other workers.
support::Error acquireData(const AcquireSettings& settings, const support::Context& ctx,
                           const zarndevice::ZarnDevice& dev, support::Duration interval, int count,
                           MessageSink& sink, const record::MessageTemplates& templates,
                           AcquireIo io = {});

}  // namespace app
