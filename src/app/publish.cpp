#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/acquisition.hpp"
#include "app/commands.hpp"
#include "app/sensor_args.hpp"
#include "mqtt/client.hpp"
#include "record/render.hpp"
#include "support/sync.hpp"
#include "usb/listener.hpp"
#include "usb/zarnbus_usb.hpp"
#include "zarnbus/zarnbus.hpp"
#include "zarndevice/device.hpp"

namespace app {

namespace {

// What every worker reads; built before the listener starts and never written afterwards.
// Workers hold it by shared pointer: a hub opened while the program shuts down may still get a
// worker after the command has returned.
struct PublishShared {
  PublishShared(const CliContext& c, std::shared_ptr<mqtt::Client> cl, record::MessageTemplates t)
      : ctx(c), client(std::move(cl)), templates(std::move(t)) {}

  const CliContext& ctx;
  std::shared_ptr<mqtt::Client> client;
  record::MessageTemplates templates;
  std::map<std::string, sConf, std::less<>> settings;
  support::WaitGroup workers;
};

// The per-hub worker: identifies the sensor behind `link` and measures it until the hub goes
// away, an error occurs or the program is interrupted.
void runSensor(const std::shared_ptr<PublishShared>& shared,
               const std::shared_ptr<usb::ZarnbusUsb>& link) {
  shared->workers.Add();
  struct Done {
    support::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{shared->workers};

  const auto info = link->DeviceInfo();
  if (!info) return;

  support::Duration every = std::chrono::seconds(1);
  if (auto it = shared->settings.find(info->Serial); it != shared->settings.end()) {
    every = it->second.Every;
  } else if (auto jt = shared->settings.find(info->Path); jt != shared->settings.end()) {
    every = jt->second.Every;
  }

  const auto session = zarnbus::CreateZarnbus(link);
  auto device = zarndevice::CreateZarnDevice(session);
  if (!device.ok()) {
    // Identification failures stay silent: the listener tries the hub again at a later scan.
    session->Disconnect();
    return;
  }

  const support::Error err = acquireData(shared->ctx, *device, every, -1, *shared->client,
                                         shared->templates);
  if (err && !err.Is(support::ErrCanceled)) {
    fmt::print(stderr, "{}: {}\n", info->Serial, err);
    std::fflush(stderr);
  }
  session->Disconnect();
}

}  // namespace

support::Error cmdPublishMqtt(CliContext& ctx) {
  const std::vector<std::string> sensors = ctx.StringSlice("sensor");
  const bool all = ctx.Bool("all");
  if (sensors.empty() && !all) return ExitError("no sensors specified", 1);

  const std::string topic_text = ctx.String("topic-template");
  const std::string value_text = ctx.String("value-template");
  auto templates = record::MessageTemplates::Parse(topic_text, value_text);
  if (!templates.ok()) return templates.error();

  if (ctx.Count("verbose") > 1) {
    fmt::print(stderr, "topic-template: '{}'\n", topic_text);
    if (!ctx.Bool("value-as-json")) fmt::print(stderr, "value-template: '{}'\n", value_text);
    std::fflush(stderr);
  }

  auto client = ctx.MetaAs<mqtt::Client>("mqtt");
  if (!client) return support::Error::New("publish: no broker client");
  if (support::Error err = client->Connect().Wait()) return err;
  // Whichever way the command ends from here, it leaves the broker cleanly.
  struct Disconnect {
    mqtt::Client& c;
    ~Disconnect() { c.Disconnect(std::chrono::milliseconds(100)); }
  } disconnect{*client};

  auto shared = std::make_shared<PublishShared>(ctx, client, std::move(*templates));
  auto listener = usb::CreateListener();
  SensorSelection selection = ParseSensorArgs(sensors, stderr);
  if (selection.Empty() && !all) return ExitError("no sensors specified", 1);
  for (const std::string& serial : selection.serials) listener->AddSerialToFilter(serial);
  for (const std::string& path : selection.paths) listener->AddPathToFilter(path);
  shared->settings = std::move(selection.settings);

  listener->Start([shared](std::shared_ptr<usb::ZarnbusUsb> link) { runSensor(shared, link); });

  ctx.Ctx().Done().Wait();
  // No new hub is opened once the program is shutting down; the workers that run end at their
  // next wait.
  listener->Stop();
  shared->workers.Wait();
  return {};
}

}  // namespace app
