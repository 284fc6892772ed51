#pragma once

// Broker and proxy addresses: completion of what the user typed, parsing into parts, and the
// choice of proxy from the environment.

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace mqtt {

struct Url {
  std::string scheme;  // lower case
  bool has_user = false;
  std::string user;  // percent-decoded
  bool has_password = false;
  std::string password;  // percent-decoded
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // digits, or empty when the address names none
  std::string path;      // percent-decoded, empty or starting with "/"
  std::string raw_path;  // as written, with the query, for an HTTP request target

  // scheme://host:port/path without user information, for log lines and errors.
  std::string Redacted() const;
  // host:port, with brackets around an IPv6 literal.
  std::string HostPort() const;
};

// Reads `text` as scheme://[user[:password]@]host[:port][/path][?query][#fragment].
support::Result<Url> ParseUrl(std::string_view text);

// Whether `scheme` (in any case) is one the broker client connects with.
bool IsBrokerScheme(std::string_view scheme);
// Whether `scheme` (in any case) is MQTT over plain TCP, whose port may be left out.
bool IsPlainTcpScheme(std::string_view scheme);
// Whether `scheme` (in any case) connects with TLS: directly or under WebSocket.
bool IsTlsScheme(std::string_view scheme);

// Completes a broker address as the client reads it: ":1884" becomes "127.0.0.1:1884" and an
// address without "://" gets "tcp://" in front.
std::string CompleteBrokerAddress(std::string_view address);

// Where the password of the user information in the address `text` lies: its offset and
// length (which may be 0), or nullopt when the address carries none. Works on addresses with or
// without "scheme://".
struct TextSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::optional<TextSpan> PasswordSpan(std::string_view text);

// `text` with the password of any user information replaced, so that an address can be logged.
std::string RedactAddress(std::string_view text);

// The proxy that the environment names for a connection to `host`:`port`: all_proxy (or
// ALL_PROXY) unless no_proxy (or NO_PROXY) lists the host. nullopt for a direct connection.
// `getenv` is a parameter so that tests can feed their own environment.
using Getenv = const char* (*)(const char*);
std::optional<std::string> ProxyFor(std::string_view host, std::string_view port, Getenv getenv);

}  // namespace mqtt
