#pragma once

// The broker client's settings that come from the global options: the broker address with its
// default port, the credentials, the clean-session flag, the client id and the TLS settings.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/tls.hpp"
#include "mqtt/will.hpp"
#include "support/error.hpp"

namespace app {

// The default client id; without --id a random suffix is added (see genId).
inline constexpr std::string_view kDefaultClientId = "VEQ-ZarnMQTT";
// The port added to a broker address that names none.
inline constexpr std::uint16_t kDefaultBrokerPort = 1883;
// The most a message from the broker can hold: the largest length MQTT's packets carry.
inline constexpr std::uint64_t kMaxMessageSize = 268'435'455;

struct BrokerSettings {
  std::string server;              // the broker address after addPortIfNotSet
  std::string user;                // may be empty
  std::string password;            // may be empty; never logged
  bool clean = false;              // clean session
  std::string client_id;           // may be empty when given so on the command line
  mqtt::TlsSettings tls;           // the files already checked; no hook set
  std::optional<mqtt::Will> will;  // none unless a command asks for one
  // Larger incoming messages are skipped with a warning; the default lets every one through.
  std::uint64_t max_message_size = kMaxMessageSize;
  // Unacknowledged QoS 1 messages survive a lost connection and are sent again after it.
  bool keep_unacknowledged = false;
};

// `address` unchanged when it contains a colon anywhere; otherwise "<address>:<port>".
std::string addPortIfNotSet(std::string_view address, std::uint16_t port);

// The broker address given to the client: `address` completed by addPortIfNotSet, and also
// with `port` added to a bracketed IPv6 address ("[::1]") and to a tcp:// or mqtt:// address
// that names no port. Errors, before any connection is tried, for an IPv6 address without
// brackets ("::1") and for a scheme without "//" ("unix:/tmp/x"), each naming the form
// expected; the address in a message has its password replaced.
support::Result<std::string> BrokerServer(std::string_view address, std::uint16_t port);

// The longest client id, user name or password: MQTT sends each with a two-byte length.
inline constexpr std::size_t kMaxCredentialLength = 65535;

// The password in the first line of the file at `path`, without its line break (a carriage
// return before it goes too). Errors, each naming the file: it cannot be opened or read, it is
// not a regular file (OpenInputFile), or the line is empty or longer than kMaxCredentialLength.
support::Result<std::string> ReadPasswordFile(const std::string& path);

// A client id suffix: 8 base64 characters made of the low three bytes of the current Unix time
// and three random bytes, or an empty text when the random source fails.
std::string genId();
// The suffix for a given time and random bytes (the part of genId that does not vary).
std::string genIdFrom(std::uint32_t unix_seconds, const std::array<std::uint8_t, 3>& random);

}  // namespace app
