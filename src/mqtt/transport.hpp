#pragma once

// Byte streams to a broker: TCP, TLS, WebSocket (plain and secure) and local stream sockets,
// with SOCKS5 proxies for TCP and TLS. Internal to the client; includes Asio.

#include <cstddef>
#include <memory>
#include <string>

#include "mqtt/asio.hpp"
#include "mqtt/tls.hpp"
#include "mqtt/url.hpp"
#include "support/error.hpp"

namespace mqtt {

// The peer reset the connection. Transports return it wrapped in the system's own text
// ("Connection reset by peer"), so it prints as before and is still recognised by identity.
inline constexpr support::Sentinel ErrConnectionReset{"connection reset by peer"};

// One connection's stream. Every operation runs on the io_context the transport was made for
// and reports its failure as an error value; nothing throws across this interface.
class Transport {
 public:
  virtual ~Transport() = default;
  // Dials and runs every handshake below MQTT (proxy, TLS, WebSocket upgrade). The error's text
  // is meant for the user as it stands ("dial tcp 127.0.0.1:1: Connection refused").
  virtual asio::awaitable<support::Error> Connect() = 0;
  // Reads what has arrived into `buf`, at least one byte. The end of the stream is
  // support::ErrEof, a reset ErrConnectionReset; other errors carry the system's text.
  virtual asio::awaitable<support::Result<std::size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  // Writes all of `buf`; errors as for ReadSome.
  virtual asio::awaitable<support::Error> Write(asio::const_buffer buf) = 0;
  // Closes the socket at once; pending operations end with an error. Safe to call repeatedly.
  virtual void Close() = 0;
};

// The TLS set-up that every TLS connection of a client shares: the trusted CAs, the client
// certificate, the host name check. Defined in transport.cpp.
class TlsContext;

// The context for `settings`, with the system's trust store unless the settings name CAs of
// their own. Errors: "tls: <file name> \"<path>\": <problem>" for a problem of
// CheckTlsSettings, and OpenSSL's own text when it cannot set up a context at all.
support::Result<std::shared_ptr<TlsContext>> MakeTlsContext(const TlsSettings& settings);

// A transport for `url` by its scheme, not yet connected; an error naming the scheme when no
// transport serves it. `getenv` supplies the proxy settings. TLS schemes need `tls`; the
// transport keeps a reference to it.
support::Result<std::unique_ptr<Transport>> MakeTransport(asio::io_context& ioc, const Url& url,
                                                          Getenv getenv,
                                                          std::shared_ptr<TlsContext> tls);

}  // namespace mqtt
