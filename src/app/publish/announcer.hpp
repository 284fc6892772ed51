#pragma once

// What publish keeps the broker told beyond the readings: whether the program and each of its
// sensors are available (--status-topic), and the Home Assistant discovery configs of the
// program and of the sensors that are plugged in (--ha-discovery). All of it is retained. The
// states are published again after every connection; the configs after a connection on which
// the broker may have lost them (it kept no session), since Home Assistant deletes a device by
// clearing its configs, and a config sent again would bring it back. When Home Assistant
// announces that it is back, it reads the configs from the broker: it is sent the states.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/broker_settings.hpp"
#include "app/common/options.hpp"
#include "app/publish/ha_discovery.hpp"
#include "mqtt/token.hpp"
#include "mqtt/will.hpp"
#include "support/duration.hpp"
#include "support/error.hpp"

namespace mqtt {
class Client;
}

namespace app {

// Errors for settings that cannot work, before anything is connected: a status topic or
// discovery prefix that is no valid topic, discovery with a value template of the user's own,
// whose payload the program cannot describe to Home Assistant, and a status topic that is Home
// Assistant's own (the program would answer its own "online" forever, and its will would tell
// everyone that Home Assistant went away).
support::Error CheckAnnounceSettings(const PublishSettings& settings);

// The topic on which Home Assistant says "online" when it starts.
std::string HomeAssistantStatusTopic(std::string_view ha_prefix);

// The last will for --status-topic: "offline" there, retained, QoS 1; none without it.
std::optional<mqtt::Will> StatusWill(const AnnounceSettings& settings);

// Every member may be called from any thread; each publishes without waiting, except Ending.
class Announcer {
 public:
  // `status_topic` may be empty (no availability); `gateway_config` is the program's own
  // discovery config, if any, and the configs given to SensorUp may be empty (no discovery).
  Announcer(mqtt::Client& client, std::string status_topic,
            std::optional<RetainedMessage> gateway_config);

  // After every connection: "online" for the program and every sensor's state; the configs of
  // the program and of every plugged-in sensor too when the broker did not keep the session
  // (and on the first connection).
  void Connected(bool session_present);
  // Home Assistant is back: the states again, unless the last repetition is still on its way.
  void HomeAssistantOnline();
  // A sensor is identified: its configs, then "online" on its topic. True when it is the
  // first time the program sees this sensor.
  bool SensorUp(std::uint32_t serial, std::vector<RetainedMessage> configs);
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

  void PublishStates();                                  // mu_ held
  void PublishState(std::uint32_t serial, bool online);  // mu_ held
  mqtt::Token Send(const std::string& topic, std::string_view payload);

  mqtt::Client& client_;
  const std::string status_topic_;
  const std::optional<RetainedMessage> gateway_config_;
  std::mutex mu_;
  bool ending_ = false;                      // guarded by mu_
  bool connected_before_ = false;            // guarded by mu_
  std::optional<mqtt::Token> states_sent_;   // guarded by mu_: the last repetition's last state
  std::map<std::uint32_t, Sensor> sensors_;  // guarded by mu_; a sensor stays once seen
};

}  // namespace app
