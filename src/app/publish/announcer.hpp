#pragma once

// What publish keeps the broker told beyond the readings: whether the program and each of its
// sensors are available (--status-topic), and the sensors' Home Assistant discovery configs
// (--ha-discovery). All of it is retained, and all of it is published again after every
// connection, since a broker restarted without its store has forgotten it, and whenever Home
// Assistant announces that it is back.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/broker_settings.hpp"
#include "app/common/options.hpp"
#include "app/publish/ha_discovery.hpp"
#include "mqtt/will.hpp"
#include "support/duration.hpp"
#include "support/error.hpp"

namespace mqtt {
class Client;
}

namespace app {

inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

// Errors for settings that cannot work, before anything is connected: a status topic or
// discovery prefix that is no valid topic, and discovery with a value template of the user's
// own, whose payload the program cannot describe to Home Assistant.
support::Error CheckAnnounceSettings(const PublishSettings& settings);

// The last will for --status-topic: "offline" there, retained, QoS 1; none without it.
std::optional<mqtt::Will> StatusWill(const AnnounceSettings& settings);

// Every member may be called from any thread; each publishes without waiting, except Ending.
class Announcer {
 public:
  // `status_topic` may be empty (no availability); the configs given to SensorUp may be empty
  // (no discovery).
  Announcer(mqtt::Client& client, std::string status_topic);

  // Everything again: "online" for the program, then every sensor's configs and state. After
  // every connection, and whenever Home Assistant is back.
  void Republish();
  // A sensor is identified: its configs, then "online" on its topic.
  void SensorUp(std::uint32_t serial, std::vector<RetainedMessage> configs);
  // Its hub went away, or its worker ended: "offline" once no hub serves it any more.
  void SensorDown(std::uint32_t serial);
  // The program ends normally: "offline" for the program, waiting at most `within` for the
  // broker to acknowledge it. Nothing says "online" after this.
  void Ending(support::Duration within);

 private:
  struct Sensor {
    int live = 0;  // workers serving it: two hubs may carry the same sensor
    std::vector<RetainedMessage> configs;
  };

  void PublishState(std::uint32_t serial, bool online);  // mu_ held
  void Send(const std::string& topic, std::string_view payload);

  mqtt::Client& client_;
  const std::string status_topic_;
  std::mutex mu_;
  bool ending_ = false;                      // guarded by mu_
  std::map<std::uint32_t, Sensor> sensors_;  // guarded by mu_; a sensor stays once seen
};

}  // namespace app
