#pragma once

// Byte streams to a broker: TCP, TLS, WebSocket (plain and secure) and local stream sockets,
// with SOCKS5 proxies for TCP and TLS. Internal to the client; includes Asio.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "mqtt/asio.hpp"
#include "mqtt/url.hpp"
#include "support/error.hpp"

namespace mqtt {

// A failure while connecting whose text is meant for the user as it stands.
class ConnectFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One connection's stream. Every operation runs on the io_context the transport was made for.
// Connect, ReadSome and Write throw boost::system::system_error or ConnectFailure.
class Transport {
 public:
  virtual ~Transport() = default;
  // Dials and runs every handshake below MQTT (proxy, TLS, WebSocket upgrade).
  virtual asio::awaitable<void> Connect() = 0;
  virtual asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<void> Write(asio::const_buffer buf) = 0;
  // Closes the socket at once; pending operations end with an error. Safe to call repeatedly.
  virtual void Close() = 0;
};

// A transport for `url` by its scheme, not yet connected; an error naming the scheme when no
// transport serves it. `getenv` supplies the proxy settings.
support::Result<std::unique_ptr<Transport>> MakeTransport(asio::io_context& ioc, const Url& url,
                                                           Getenv getenv);

}  // namespace mqtt
