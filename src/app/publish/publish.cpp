#include "app/publish/publish.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/common/broker_client.hpp"
#include "app/publish/acquisition.hpp"
#include "app/publish/acquisition_timing.hpp"
#include "app/publish/announcer.hpp"
#include "app/publish/delivery_queue.hpp"
#include "app/publish/dropped_readings.hpp"
#include "app/publish/echo_output.hpp"
#include "app/publish/sensor_args.hpp"
#include "app/publish/service_notify.hpp"
#include "mqtt/client.hpp"
#include "queue/reading_store.hpp"
#include "record/render.hpp"
#include "support/log.hpp"
#include "support/sync.hpp"
#include "usb/listener.hpp"
#include "usb/zarnbus_usb.hpp"
#include "zarnbus/zarnbus.hpp"
#include "zarndevice/device.hpp"

namespace app {

namespace {

// How long the end waits for the broker to take the program's "offline": an interrupt must still
// end the program within a second.
constexpr std::chrono::milliseconds kAnnounceEnding{500};

// How long the end waits for the broker to acknowledge the readings in flight before they are
// put in the queue for the next run: at most a window of them, which a healthy broker takes in
// milliseconds.
constexpr std::chrono::milliseconds kQueueEnding{300};

// The longest payload read on Home Assistant's status topic, where only "online" means anything.
constexpr std::size_t kHomeAssistantStatusSize = 64;

// What every hub worker reads; built before the listener starts and never written afterwards,
// apart from the count of dropped readings and the echo.
// It lives on the command's stack: the listener joins every worker before the command returns.
struct PublishShared {
  const AcquireSettings& acquire;
  MessageSink& sink;  // the client itself, or the delivery queue in front of it
  const record::MessageTemplates& templates;
  const std::map<std::string, sConf, std::less<>>& settings;
  DroppedReadings& drops;  // the one thing workers write: it has its own lock
  // What the broker is told beyond the readings (availability, discovery); null without those
  // options. It has its own lock.
  Announcer* announcer;
  std::optional<DiscoveryOptions> discovery;  // with --ha-discovery
  EchoOutput* echo;                           // with -v; it has its own lock
};

// Tells the announcer about an identified sensor: its discovery configs (with --ha-discovery)
// and that it is available.
void announceSensor(const PublishShared& shared, const zarndevice::ZarnDevice& dev,
                    const std::string& manufacturer, support::Duration every) {
  std::vector<RetainedMessage> configs;
  bool topic_per_reading = false;
  if (shared.discovery) {
    const support::Duration interval =
        AdjustedInterval(every, dev.ConversionTime(), dev.PauseTime()).value_or(every);
    // A topic template that fails here fails for every reading too, and says so then.
    if (auto sensor = DescribeSensor(dev, shared.templates, shared.acquire, interval)) {
      sensor->manufacturer = manufacturer;
      configs = DiscoveryConfigs(*shared.discovery, *sensor);
      topic_per_reading = sensor->topic_per_reading;
    }
  }
  const bool first = shared.announcer->SensorUp(dev.Serial, std::move(configs));
  if (first && topic_per_reading) {
    fmt::print(stderr,
               "{}: --ha-discovery: the topic template gives each reading a topic of its own "
               "(from the counter, the time or the flags), but Home Assistant keeps reading the "
               "topic of the sensor's first reading\n",
               dev.Serial);
    std::fflush(stderr);
  }
}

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

  if (shared.announcer != nullptr) announceSensor(shared, *device, info->Manufacturer, every);
  const support::Error err =
      acquireData(shared.acquire, stop, *device, every, -1, shared.sink, shared.templates,
                  AcquireIo{shared.echo, stderr, &shared.drops});
  if (shared.announcer != nullptr) shared.announcer->SensorDown(device->Serial);
  if (err && !err.Is(support::ErrCanceled)) {
    fmt::print(stderr, "{}: {}\n", support::log::Shown(info->Serial), err);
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

  if (support::Error err = CheckAnnounceSettings(settings)) return err;

  if (settings.show_templates) {
    fmt::print(stderr, "topic-template: '{}'\n", settings.topic_template);
    if (!settings.acquire.value_as_json) {
      fmt::print(stderr, "value-template: '{}'\n", settings.value_template);
    }
    std::fflush(stderr);
  }

  // With availability or discovery asked for, every connection (the first one and each
  // reconnection) says "online" and repeats what the broker keeps for the sensors. Declared
  // before the disconnect below, so that nothing of it is left when it goes.
  const AnnounceSettings& announce = settings.announce;
  std::optional<DiscoveryOptions> discovery;
  if (announce.ha_discovery) {
    discovery = DiscoveryOptions{announce.ha_prefix, ShapeOf(settings.acquire),
                                 announce.status_topic, announce.program_version};
  }
  std::optional<Announcer> announcer;
  if (!announce.status_topic.empty() || announce.ha_discovery) {
    announcer.emplace(client, announce.status_topic,
                      discovery ? GatewayConfig(*discovery) : std::nullopt);
    client.SetConnectedHandler(
        [&announcer](bool session_present) { announcer->Connected(session_present); });
  }

  // The queue's directory is checked before connecting: one that cannot work ends the command
  // at once rather than at the first outage.
  std::unique_ptr<queue::ReadingStore> store;
  if (!settings.delivery.queue_dir.empty()) {
    // A damaged queue file is said at every verbosity: readings may have been lost with it.
    auto opened = queue::ReadingStore::Open(
        settings.delivery.queue_dir, settings.delivery.queue_size, [](std::string_view text) {
          fmt::print(stderr, "--queue: {}\n", text);
          std::fflush(stderr);
        });
    if (!opened) return opened.error().Wrap("--queue");
    store = std::move(*opened);
  }

  if (support::Error err = connectUnlessInterrupted(client, ctx)) return err;
  // Whichever way the command ends from here, it leaves the broker cleanly.
  struct Disconnect {
    mqtt::Client& c;
    ~Disconnect() { c.Disconnect(kQuiesce); }
  } disconnect{client};

  if (discovery && !announce.status_topic.empty()) {
    // Home Assistant says "online" here when it starts: it has the configs from the broker, but
    // may have missed the availability states. A broker that refuses this only costs that. Any
    // client may publish there: only a short payload can be "online", longer ones go unread.
    const mqtt::Token subscribed = client.SubscribeMultiple(
        {{HomeAssistantStatusTopic(announce.ha_prefix), 0}},
        [&announcer](const mqtt::Message& m) {
          if (m.payload == kOnline) announcer->HomeAssistantOnline();
        },
        kHomeAssistantStatusSize);
    if (support::WaitAny({&subscribed.Done(), &ctx.Done()}) == 0 && subscribed.Error()) {
      fmt::print(stderr, "--ha-discovery: {}\n", subscribed.Error());
      std::fflush(stderr);
    }
  }

  SensorSelection selection = ParseSensorArgs(settings.sensors, stderr);
  if (selection.Empty() && !settings.all) return cli::ExitError("no sensors specified", 1);
  DroppedReadings drops;
  ClientSink client_sink(client, settings.delivery.qos);
  // At QoS 1 every reading goes through the delivery queue, which keeps what the broker has not
  // acknowledged; it is closed before the disconnect, and after the workers have ended.
  std::optional<DeliveryQueue> delivery;
  if (settings.delivery.qos > 0) delivery.emplace(client_sink, std::move(store));
  MessageSink& sink = delivery ? static_cast<MessageSink&>(*delivery) : client_sink;
  // The echo goes to the descriptor itself: whatever stdio holds goes out first.
  std::fflush(stdout);
  std::optional<EchoOutput> echo;
  if (settings.acquire.echo) echo.emplace(STDOUT_FILENO);
  const PublishShared shared{settings.acquire,
                             sink,
                             *templates,
                             selection.settings,
                             drops,
                             announcer ? &*announcer : nullptr,
                             discovery,
                             echo ? &*echo : nullptr};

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
  // A worker may be writing an echo that a reader who stopped reading never takes: that write
  // ends here, and the echoes not out yet are dropped, so that the workers can be joined.
  if (echo) echo->Abandon();
  service.Stopping();
  // No new hub is opened once the program is shutting down; the workers end at their next
  // wait, and are joined here.
  listener->Stop();
  // What the broker has not acknowledged goes to the queue's directory (or is counted lost).
  if (delivery) delivery->Close(support::After(kQueueEnding));
  // Each sensor has said "offline" as its worker ended; now the program itself.
  if (announcer) announcer->Ending(kAnnounceEnding);
  return {};
}

}  // namespace app
