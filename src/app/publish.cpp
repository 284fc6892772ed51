#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "app/acquisition.hpp"
#include "app/commands.hpp"
#include "app/dropped_readings.hpp"
#include "app/sensor_args.hpp"
#include "app/service_notify.hpp"
#include "mqtt/client.hpp"
#include "record/render.hpp"
#include "support/sync.hpp"
#include "usb/listener.hpp"
#include "usb/zarnbus_usb.hpp"
#include "zarnbus/zarnbus.hpp"
#include "zarndevice/device.hpp"

namespace app {

namespace {

// What every hub worker reads; built before the listener starts and never written afterwards,
// apart from the count of dropped readings.
// It lives on the command's stack: the listener joins every worker before the command returns.
struct PublishShared {
  const AcquireSettings& acquire;
  mqtt::Client& client;
  const record::MessageTemplates& templates;
  const std::map<std::string, sConf, std::less<>>& settings;
  DroppedReadings& drops;  // the one thing workers write: it has its own lock
};

// The per-hub worker: identifies the sensor behind `link` and measures it until the hub goes
// away, an error occurs or `stop` is cancelled.
void runSensor(const PublishShared& shared, const std::shared_ptr<usb::ZarnbusUsb>& link,
               const support::Context& stop) {
  const auto info = link->DeviceInfo();
  if (!info) return;

  support::Duration every = std::chrono::seconds(1);
  if (auto it = shared.settings.find(info->Serial); it != shared.settings.end()) {
    every = it->second.Every;
  } else if (auto jt = shared.settings.find(info->Path); jt != shared.settings.end()) {
    every = jt->second.Every;
  }

  const auto session = zarnbus::CreateZarnbus(link);
  auto device = zarndevice::CreateZarnDevice(session);
  if (!device.ok()) {
    // Identification failures stay silent: the listener tries the hub again at a later scan.
    session->Disconnect();
    return;
  }

  const support::Error err =
      acquireData(shared.acquire, stop, *device, every, -1, shared.client, shared.templates,
                  AcquireIo{stdout, stderr, &shared.drops});
  if (err && !err.Is(support::ErrCanceled)) {
    fmt::print(stderr, "{}: {}\n", info->Serial, err);
    std::fflush(stderr);
  }
  session->Disconnect();
}

}  // namespace

support::Error cmdPublishMqtt(const PublishSettings& settings, mqtt::Client& client,
                              const support::Context& ctx) {
  if (settings.sensors.empty() && !settings.all) return cli::ExitError("no sensors specified", 1);

  auto templates =
      record::MessageTemplates::Parse(settings.topic_template, settings.value_template);
  if (!templates.ok()) return templates.error();

  if (settings.show_templates) {
    fmt::print(stderr, "topic-template: '{}'\n", settings.topic_template);
    if (!settings.acquire.value_as_json) {
      fmt::print(stderr, "value-template: '{}'\n", settings.value_template);
    }
    std::fflush(stderr);
  }

  if (support::Error err = connectUnlessInterrupted(client, ctx)) return err;
  // Whichever way the command ends from here, it leaves the broker cleanly.
  struct Disconnect {
    mqtt::Client& c;
    ~Disconnect() { c.Disconnect(kQuiesce); }
  } disconnect{client};

  SensorSelection selection = ParseSensorArgs(settings.sensors, stderr);
  if (selection.Empty() && !settings.all) return cli::ExitError("no sensors specified", 1);
  DroppedReadings drops;
  const PublishShared shared{settings.acquire, client, *templates, selection.settings, drops};

  // Declared last so that it is stopped first: Stop (also run by its destructor) cancels and
  // joins every hub worker, so none outlives what it reads.
  const std::unique_ptr<usb::Listener> listener = usb::CreateListener();
  for (const std::string& serial : selection.serials) listener->AddSerialToFilter(serial);
  for (const std::string& path : selection.paths) listener->AddPathToFilter(path);
  listener->Start([&shared](std::shared_ptr<usb::ZarnbusUsb> link, const support::Context& stop) {
    runSensor(shared, link, stop);
  });

  // Under systemd, the service is ready now; its watchdog is pinged only while the scans and the
  // client's thread both go on (nothing happens when systemd did not start the program).
  ServiceNotifier service;
  service.Ready({
      [&client, beat = client.Heartbeat()](support::Clock::duration) mutable {
        // The heartbeat asked for at the previous check has come back.
        if (!beat.Done().IsClosed()) return false;
        beat = client.Heartbeat();
        return true;
      },
      [&listener](support::Clock::duration within) {
        return support::Clock::now() - listener->LastRound() <=
               within + usb::Listener::kScanInterval;
      },
  });

  ctx.Done().Wait();
  service.Stopping();
  // No new hub is opened once the program is shutting down; the workers end at their next
  // wait, and are joined here.
  listener->Stop();
  return {};
}

}  // namespace app
