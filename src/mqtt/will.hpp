#pragma once

// The last will of a client: plain data, so that the settings built from the command line can
// carry one without the client's header.

#include <cstdint>
#include <string>

namespace mqtt {

// A message the broker publishes on the client's behalf when the connection ends without a
// DISCONNECT (a crash, a lost network, a kill).
struct Will {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retained = false;
};

}  // namespace mqtt
