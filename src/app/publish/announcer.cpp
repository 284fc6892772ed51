#include "app/publish/announcer.hpp"

#include <utility>

#include "mqtt/client.hpp"
#include "mqtt/packet.hpp"
#include "record/default_templates.hpp"

namespace app {

namespace {

// Availability and discovery are states, not events: the broker keeps them for whoever comes
// later, and they must not be lost on the way.
constexpr std::uint8_t kStateQos = 1;

// The longest serial number with its slash, as a sensor's own status topic adds it.
constexpr std::size_t kSerialSuffix = 11;

support::Error CheckTopic(std::string_view option, const std::string& topic, std::size_t room) {
  support::Error err = mqtt::ValidateTopicName(topic);
  if (!err && topic.size() + room > 65535) err = support::Error::New("too long");
  if (err) return support::Error::Format("--{} {:?}: {}", option, topic, err.Text());
  return {};
}

}  // namespace

support::Error CheckAnnounceSettings(const PublishSettings& settings) {
  const AnnounceSettings& a = settings.announce;
  if (!a.status_topic.empty()) {
    if (support::Error err = CheckTopic("status-topic", a.status_topic, kSerialSuffix)) return err;
  }
  if (!a.ha_discovery) return {};
  if (support::Error err = CheckTopic("ha-prefix", a.ha_prefix, 64)) return err;
  if (a.status_topic == HomeAssistantStatusTopic(a.ha_prefix)) {
    return support::Error::Format(
        "--status-topic {:?} is Home Assistant's own status topic with --ha-prefix {:?}: choose "
        "a topic of the program's own",
        a.status_topic, a.ha_prefix);
  }
  if (!settings.acquire.value_as_json && settings.value_template != record::kDefaultValueTemplate) {
    return support::Error::New(
        "--ha-discovery cannot tell Home Assistant where the values are in the payloads of an own "
        "--value-template: use the default value template or --value-as-json");
  }
  return {};
}

std::string HomeAssistantStatusTopic(std::string_view ha_prefix) {
  return std::string(ha_prefix) + "/status";
}

std::optional<mqtt::Will> StatusWill(const AnnounceSettings& settings) {
  if (settings.status_topic.empty()) return std::nullopt;
  return mqtt::Will{settings.status_topic, std::string(kOffline), kStateQos, true};
}

Announcer::Announcer(mqtt::Client& client, std::string status_topic,
                     std::optional<RetainedMessage> gateway_config)
    : client_(client),
      status_topic_(std::move(status_topic)),
      gateway_config_(std::move(gateway_config)) {}

void Announcer::Connected(bool session_present) {
  const std::lock_guard lock(mu_);
  // A broker that kept the session kept what it retained too (a broker restarted from its
  // store); one that did not may have lost it. The first connection always tells it.
  const bool configs = !session_present || !connected_before_;
  connected_before_ = true;
  if (!status_topic_.empty()) Send(status_topic_, ending_ ? kOffline : kOnline);
  if (configs && gateway_config_) Send(gateway_config_->topic, gateway_config_->payload);
  for (const auto& [serial, sensor] : sensors_) {
    // Only a sensor that is plugged in: one unplugged for good that the user deleted in Home
    // Assistant stays deleted.
    if (!configs || sensor.live == 0) continue;
    for (const RetainedMessage& m : sensor.configs) Send(m.topic, m.payload);
  }
  PublishStates();
}

void Announcer::HomeAssistantOnline() {
  const std::lock_guard lock(mu_);
  // A flood of "online" costs one repetition at a time: the next waits for the last one's
  // acknowledgement.
  if (states_sent_ && !states_sent_->Done().IsClosed()) return;
  if (!status_topic_.empty()) states_sent_ = Send(status_topic_, ending_ ? kOffline : kOnline);
  PublishStates();
}

bool Announcer::SensorUp(std::uint32_t serial, std::vector<RetainedMessage> configs) {
  const std::lock_guard lock(mu_);
  const auto [it, first] = sensors_.try_emplace(serial);
  Sensor& s = it->second;
  ++s.live;
  s.configs = std::move(configs);
  for (const RetainedMessage& m : s.configs) Send(m.topic, m.payload);
  PublishState(serial, true);
  return first;
}

void Announcer::SensorDown(std::uint32_t serial) {
  const std::lock_guard lock(mu_);
  const auto it = sensors_.find(serial);
  if (it == sensors_.end() || it->second.live == 0) return;
  if (--it->second.live == 0) PublishState(serial, false);
}

void Announcer::Ending(support::Duration within) {
  std::optional<mqtt::Token> sent;
  {
    const std::lock_guard lock(mu_);
    ending_ = true;
    if (status_topic_.empty()) return;
    sent = client_.Publish(status_topic_, kStateQos, true, kOffline);
  }
  // The acknowledgement says the broker has it, and every state sent before it.
  sent->WaitUntil(support::After(within));
}

void Announcer::PublishStates() {
  for (const auto& [serial, sensor] : sensors_) PublishState(serial, sensor.live > 0 && !ending_);
}

void Announcer::PublishState(std::uint32_t serial, bool online) {
  if (status_topic_.empty()) return;
  states_sent_ = Send(status_topic_ + "/" + std::to_string(serial), online ? kOnline : kOffline);
}

mqtt::Token Announcer::Send(const std::string& topic, std::string_view payload) {
  // Without a connection the message is refused at once; the next connection sends it again.
  return client_.Publish(topic, kStateQos, true, payload);
}

}  // namespace app
