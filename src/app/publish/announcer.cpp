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
  if (!settings.acquire.value_as_json && settings.value_template != record::kDefaultValueTemplate) {
    return support::Error::New(
        "--ha-discovery cannot tell Home Assistant where the values are in the payloads of an own "
        "--value-template: use the default value template or --value-as-json");
  }
  return {};
}

std::optional<mqtt::Will> StatusWill(const AnnounceSettings& settings) {
  if (settings.status_topic.empty()) return std::nullopt;
  return mqtt::Will{settings.status_topic, std::string(kOffline), kStateQos, true};
}

Announcer::Announcer(mqtt::Client& client, std::string status_topic)
    : client_(client), status_topic_(std::move(status_topic)) {}

void Announcer::Republish() {
  const std::lock_guard lock(mu_);
  if (!status_topic_.empty()) Send(status_topic_, ending_ ? kOffline : kOnline);
  for (const auto& [serial, sensor] : sensors_) {
    for (const RetainedMessage& m : sensor.configs) Send(m.topic, m.payload);
    PublishState(serial, sensor.live > 0 && !ending_);
  }
}

void Announcer::SensorUp(std::uint32_t serial, std::vector<RetainedMessage> configs) {
  const std::lock_guard lock(mu_);
  Sensor& s = sensors_[serial];
  ++s.live;
  s.configs = std::move(configs);
  for (const RetainedMessage& m : s.configs) Send(m.topic, m.payload);
  PublishState(serial, true);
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

void Announcer::PublishState(std::uint32_t serial, bool online) {
  if (status_topic_.empty()) return;
  Send(status_topic_ + "/" + std::to_string(serial), online ? kOnline : kOffline);
}

void Announcer::Send(const std::string& topic, std::string_view payload) {
  // Without a connection the message is refused at once; the next connection sends it again.
  (void)client_.Publish(topic, kStateQos, true, payload);
}

}  // namespace app
