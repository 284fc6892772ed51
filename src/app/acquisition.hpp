#pragma once

// The acquisition loop of one sensor: trigger, wait for the conversion, read, fill the
// measurement record, publish one message (or one per channel), echo on request, wait for the
// next tick.

#include <cstdio>
#include <string>

#include "app/options.hpp"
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

// Where the loop writes: the echo of each cycle and the interval adjustment note, and where it
// counts the readings the broker did not get (none when null).
struct AcquireIo {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  DroppedReadings* drops = nullptr;
};

// Renders one message of `meas` (renderMessage) and checks its topic: a topic that MQTT does not
// allow (a wildcard, invalid UTF-8, too long, ...) would be refused by the client or make the
// broker close the connection, so it is the topic template's error ("topic template: ..."), like
// a failure while executing it.
support::Error RenderPublishable(const record::MessageTemplates& templates,
                                 const record::jsonMeas& meas, record::ValueAsJson value_as_json,
                                 std::string& topic, std::string& payload);

// Measures `dev` every `interval` (raised to what the sensor can keep up with, with a note on
// `io.err`) and publishes each reading through `client` at QoS 0, not retained, in the forms
// `settings` ask for. Runs until an error, or for `count` cycles when `count` > 0 (one cycle for
// 0; -1 never ends by count). Returns app::errDisconnected when the hub's session ends,
// `ctx.Err()` once `ctx` is cancelled, the error of ReadCurrentData, a template execution
// error, or an error of the topic template when it renders a topic that MQTT does not allow.
// Runs on the sensor's own worker thread; `settings`, `client` and `templates` are shared
// read-only with other workers.
support::Error acquireData(const AcquireSettings& settings, const support::Context& ctx,
                           const zarndevice::ZarnDevice& dev, support::Duration interval, int count,
                           mqtt::Client& client, const record::MessageTemplates& templates,
                           AcquireIo io = {});

}  // namespace app
