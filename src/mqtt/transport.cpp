#include "mqtt/transport.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <string_view>

namespace mqtt {

namespace {

namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::uint16_t PortNumber(const Url& url, std::string_view network) {
  if (url.port.empty()) {
    throw ConnectFailure(
        fmt::format("dial {}: address {}: missing port in address", network, url.host));
  }
  unsigned long v = 0;
  for (char c : url.port) {
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) break;
  }
  if (v > 65535) {
    throw ConnectFailure(fmt::format("dial {}: address {}: invalid port", network, url.HostPort()));
  }
  return static_cast<std::uint16_t>(v);
}

asio::awaitable<void> DialDirect(tcp::resolver& resolver, tcp::socket& sock,
                                 const std::string& host, std::uint16_t port) {
  const std::string where = fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  tcp::resolver::results_type endpoints;
  try {
    endpoints = co_await resolver.async_resolve(host, std::to_string(port), use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw ConnectFailure(fmt::format("dial tcp: lookup {}: {}", host, e.code().message()));
  }
  try {
    co_await asio::async_connect(sock, endpoints, use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw ConnectFailure(fmt::format("dial tcp {}: {}", where, e.code().message()));
  }
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
}

std::string_view Socks5Reply(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
  }
  return "unknown reply code";
}

// The client side of a SOCKS5 CONNECT, with user name and password authentication when the
// proxy address carries them. With `remote_dns` a host name is resolved by the proxy.
asio::awaitable<void> Socks5Connect(tcp::socket& s, tcp::resolver& resolver, const Url& proxy,
                                    const std::string& host, std::uint16_t port, bool remote_dns) {
  const bool auth = proxy.has_user && !proxy.user.empty();
  std::string greet = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  co_await asio::async_write(s, asio::buffer(greet), use_awaitable);
  std::array<std::uint8_t, 2> choice{};
  co_await asio::async_read(s, asio::buffer(choice), use_awaitable);
  if (choice[0] != 5) throw ConnectFailure("socks5: proxy answered with another protocol");
  if (choice[1] == 2 && auth) {
    if (proxy.user.size() > 255 || proxy.password.size() > 255) {
      throw ConnectFailure("socks5: user name or password longer than 255 bytes");
    }
    std::string req;
    req.push_back(1);
    req.push_back(static_cast<char>(proxy.user.size()));
    req += proxy.user;
    req.push_back(static_cast<char>(proxy.password.size()));
    req += proxy.password;
    co_await asio::async_write(s, asio::buffer(req), use_awaitable);
    std::array<std::uint8_t, 2> status{};
    co_await asio::async_read(s, asio::buffer(status), use_awaitable);
    if (status[1] != 0) throw ConnectFailure("socks5: user name/password authentication failed");
  } else if (choice[1] != 0) {
    throw ConnectFailure("socks5: no acceptable authentication methods");
  }

  std::string req("\x05\x01\x00", 3);
  boost::system::error_code ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec && !remote_dns) {
    tcp::resolver::results_type r;
    try {
      r = co_await resolver.async_resolve(host, std::to_string(port), use_awaitable);
    } catch (const boost::system::system_error& e) {
      throw ConnectFailure(fmt::format("dial tcp: lookup {}: {}", host, e.code().message()));
    }
    addr = r.begin()->endpoint().address();
    ec = {};
  }
  if (!ec && addr.is_v4()) {
    req.push_back(1);
    for (auto b : addr.to_v4().to_bytes()) req.push_back(static_cast<char>(b));
  } else if (!ec) {
    req.push_back(4);
    for (auto b : addr.to_v6().to_bytes()) req.push_back(static_cast<char>(b));
  } else {
    if (host.size() > 255) throw ConnectFailure("socks5: host name longer than 255 bytes");
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  co_await asio::async_write(s, asio::buffer(req), use_awaitable);

  std::array<std::uint8_t, 4> head{};
  co_await asio::async_read(s, asio::buffer(head), use_awaitable);
  if (head[0] != 5) throw ConnectFailure("socks5: proxy answered with another protocol");
  if (head[1] != 0) {
    throw ConnectFailure(fmt::format("socks5: connect to {}:{} failed: {}", host, port,
                                     Socks5Reply(head[1])));
  }
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    std::array<std::uint8_t, 1> len{};
    co_await asio::async_read(s, asio::buffer(len), use_awaitable);
    rest = len[0] + 2u;
  } else {
    throw ConnectFailure("socks5: bad address type in reply");
  }
  std::array<std::uint8_t, 258> skip{};
  co_await asio::async_read(s, asio::buffer(skip.data(), rest), use_awaitable);
}

// TCP to the broker, through the SOCKS5 proxy that the environment names, if any.
asio::awaitable<void> DialTcp(tcp::resolver& resolver, tcp::socket& sock, const Url& url,
                              Getenv getenv) {
  const std::uint16_t port = PortNumber(url, "tcp");
  const auto proxy_text = ProxyFor(url.host, url.port, getenv);
  if (!proxy_text) {
    co_await DialDirect(resolver, sock, url.host, port);
    co_return;
  }
  auto proxy = ParseUrl(*proxy_text);
  if (!proxy) {
    throw ConnectFailure(fmt::format("proxy {:?}: {}", RedactAddress(*proxy_text), proxy.error().Text()));
  }
  if (proxy->scheme != "socks5" && proxy->scheme != "socks5h") {
    throw ConnectFailure(fmt::format("proxy: unknown scheme: {}", proxy->scheme));
  }
  std::uint16_t proxy_port = 1080;
  if (!proxy->port.empty()) proxy_port = PortNumber(*proxy, "tcp");
  co_await DialDirect(resolver, sock, proxy->host, proxy_port);
  try {
    co_await Socks5Connect(sock, resolver, *proxy, url.host, port, proxy->scheme == "socks5h");
  } catch (const boost::system::system_error& e) {
    throw ConnectFailure(fmt::format("socks5: {}", e.code().message()));
  }
}

ssl::context MakeTlsContext() {
  ssl::context ctx(ssl::context::tls_client);
  // The system's trust store; OpenSSL also reads SSL_CERT_FILE and SSL_CERT_DIR here.
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

// SNI and host name (or IP address) verification on one TLS stream, both done by OpenSSL so
// that a failed check is reported with OpenSSL's own reason.
void PrepareTls(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
}

template <typename Stream>
asio::awaitable<void> TlsHandshake(Stream& stream) {
  try {
    co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
  } catch (const boost::system::system_error& e) {
    const long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) {
      throw ConnectFailure(fmt::format("tls: certificate verify failed: {}",
                                       X509_verify_cert_error_string(verify)));
    }
    throw ConnectFailure(fmt::format("tls: handshake failed: {}", e.code().message()));
  }
}

void CloseQuietly(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

class TcpTransport final : public Transport {
 public:
  TcpTransport(asio::io_context& ioc, Url url, Getenv getenv)
      : url_(std::move(url)), getenv_(getenv), resolver_(ioc), sock_(ioc) {}

  asio::awaitable<void> Connect() override { co_await DialTcp(resolver_, sock_, url_, getenv_); }
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf) override {
    co_return co_await sock_.async_read_some(buf, use_awaitable);
  }
  asio::awaitable<void> Write(asio::const_buffer buf) override {
    co_await asio::async_write(sock_, buf, use_awaitable);
  }
  void Close() override {
    resolver_.cancel();
    CloseQuietly(sock_);
  }

 private:
  Url url_;
  Getenv getenv_;
  tcp::resolver resolver_;
  tcp::socket sock_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(asio::io_context& ioc, Url url, Getenv getenv)
      : url_(std::move(url)), getenv_(getenv), resolver_(ioc), ctx_(MakeTlsContext()),
        stream_(ioc, ctx_) {}

  asio::awaitable<void> Connect() override {
    co_await DialTcp(resolver_, stream_.next_layer(), url_, getenv_);
    PrepareTls(stream_.native_handle(), url_.host);
    co_await TlsHandshake(stream_);
  }
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf) override {
    co_return co_await stream_.async_read_some(buf, use_awaitable);
  }
  asio::awaitable<void> Write(asio::const_buffer buf) override {
    co_await asio::async_write(stream_, buf, use_awaitable);
  }
  void Close() override {
    resolver_.cancel();
    CloseQuietly(stream_.next_layer());
  }

 private:
  Url url_;
  Getenv getenv_;
  tcp::resolver resolver_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
};

// MQTT over WebSocket: binary messages on the subprotocol "mqtt". The packets are a byte
// stream across messages, so reading ignores message boundaries.
template <typename Next>
class WsTransport final : public Transport {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

  WsTransport(asio::io_context& ioc, Url url)
      : url_(std::move(url)), resolver_(ioc), ctx_(MakeTlsContext()), ws_(MakeNext(ioc)) {}

  asio::awaitable<void> Connect() override {
    const std::uint16_t port = PortNumber(url_, "tcp");
    co_await DialDirect(resolver_, beast::get_lowest_layer(ws_), url_.host, port);
    if constexpr (kTls) {
      PrepareTls(ws_.next_layer().native_handle(), url_.host);
      co_await TlsHandshake(ws_.next_layer());
    }
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "mqtt");
    }));
    ws_.read_message_max(0);  // our own reader bounds the packets
    ws_.binary(true);
    const std::string target = url_.raw_path.empty() ? "/" : url_.raw_path;
    try {
      co_await ws_.async_handshake(url_.HostPort(), target, use_awaitable);
    } catch (const boost::system::system_error& e) {
      throw ConnectFailure(fmt::format("websocket handshake with {}: {}", url_.Redacted(),
                                       e.code().message()));
    }
  }
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf) override {
    co_return co_await ws_.async_read_some(buf, use_awaitable);
  }
  asio::awaitable<void> Write(asio::const_buffer buf) override {
    co_await ws_.async_write(buf, use_awaitable);
  }
  void Close() override {
    resolver_.cancel();
    CloseQuietly(beast::get_lowest_layer(ws_));
  }

 private:
  Next MakeNext(asio::io_context& ioc) {
    if constexpr (kTls) {
      return Next(ioc, ctx_);
    } else {
      return Next(ioc);
    }
  }

  Url url_;
  tcp::resolver resolver_;
  ssl::context ctx_;  // unused by plain WebSocket; cheap
  websocket::stream<Next> ws_;
};

class UnixTransport final : public Transport {
 public:
  UnixTransport(asio::io_context& ioc, Url url) : url_(std::move(url)), sock_(ioc) {}

  asio::awaitable<void> Connect() override {
    // unix:///run/broker.sock names the socket by the path, unix://broker.sock by the host.
    const std::string path = url_.path.empty() ? url_.host : url_.path;
    try {
      co_await sock_.async_connect(asio::local::stream_protocol::endpoint(path), use_awaitable);
    } catch (const boost::system::system_error& e) {
      throw ConnectFailure(fmt::format("dial unix {}: {}", path, e.code().message()));
    }
  }
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf) override {
    co_return co_await sock_.async_read_some(buf, use_awaitable);
  }
  asio::awaitable<void> Write(asio::const_buffer buf) override {
    co_await asio::async_write(sock_, buf, use_awaitable);
  }
  void Close() override {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

 private:
  Url url_;
  asio::local::stream_protocol::socket sock_;
};

}  // namespace

support::Result<std::unique_ptr<Transport>> MakeTransport(asio::io_context& ioc, const Url& url,
                                                           Getenv getenv) {
  const std::string& s = url.scheme;
  if (s == "tcp" || s == "mqtt") return std::unique_ptr<Transport>(new TcpTransport(ioc, url, getenv));
  if (s == "ssl" || s == "tls" || s == "mqtts" || s == "mqtt+ssl" || s == "tcps") {
    return std::unique_ptr<Transport>(new TlsTransport(ioc, url, getenv));
  }
  if (s == "ws") return std::unique_ptr<Transport>(new WsTransport<tcp::socket>(ioc, url));
  if (s == "wss") {
    return std::unique_ptr<Transport>(new WsTransport<ssl::stream<tcp::socket>>(ioc, url));
  }
  if (s == "unix") return std::unique_ptr<Transport>(new UnixTransport(ioc, url));
  return support::Error::Format("unknown protocol scheme {:?} in broker address", s);
}

}  // namespace mqtt
