#pragma once

// The sensor arguments of the publish command ("720052", "720052+10s", "/dev/hidraw3+5", ...):
// which hubs to serve, and at which interval.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/duration.hpp"

namespace app {

// The settings of one named sensor.
struct sConf {
  support::Duration Every = std::chrono::seconds(1);  // acquisition interval
};

// What the sensor arguments select.
struct SensorSelection {
  // Argument key (the text before the first "+") to its settings; a later key replaces an
  // earlier one.
  std::map<std::string, sConf, std::less<>> settings;
  // Keys that are decimal numbers fitting 32 bits unsigned: matched against USB serials.
  std::vector<std::string> serials;
  // Every other key: matched against HID paths.
  std::vector<std::string> paths;

  bool Empty() const { return serials.empty() && paths.empty(); }
};

// Reads `args` in order. An argument whose option (the piece after the first "+") is "f"/"F"
// gets the default interval and a note on `messages`; one with an empty key, or whose option is
// neither a duration nor a decimal number of seconds, or whose interval is negative or above
// kMaxInterval, is skipped with a note on `messages` and selects nothing, so that a typo never
// widens the selection.
SensorSelection ParseSensorArgs(const std::vector<std::string>& args, std::FILE* messages);

}  // namespace app
