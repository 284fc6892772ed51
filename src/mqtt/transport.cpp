#include "mqtt/transport.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
// Beast's inflater (compiled in, never used: no compression is offered) points a table's base
// before its start, as zlib does; GCC 12 at -O3 on 32-bit ARM takes that for an out-of-bounds
// subscript. The warning is about Boost's code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

namespace mqtt {

namespace {

namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using support::Error;
using support::Result;

// The completion token of every operation here: a failure lands in `ec` instead of being thrown,
// so that each step can turn it into the error its caller reports.
auto Into(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A failed read or write of an established stream.
Error StreamError(const error_code& ec) {
  if (ec == asio::error::eof) return support::ErrEof;
  if (ec == asio::error::connection_reset) return Error(ErrConnectionReset).WrapAs(ec.message());
  return Error::New(ec.message());
}

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Result<std::uint16_t> PortNumber(const Url& url, std::string_view network) {
  if (url.port.empty()) {
    return Error::Format("dial {}: address {}: missing port in address", network, url.host);
  }
  unsigned long v = 0;
  for (char c : url.port) {
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) break;
  }
  if (v > 65535) {
    return Error::Format("dial {}: address {}: invalid port", network, url.HostPort());
  }
  return static_cast<std::uint16_t>(v);
}

asio::awaitable<Error> DialDirect(tcp::resolver& resolver, tcp::socket& sock,
                                  const std::string& host, std::uint16_t port) {
  const std::string where =
      fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  error_code ec;
  const tcp::resolver::results_type endpoints =
      co_await resolver.async_resolve(host, std::to_string(port), Into(ec));
  if (ec) co_return Error::Format("dial tcp: lookup {}: {}", host, ec.message());
  co_await asio::async_connect(sock, endpoints, Into(ec));
  if (ec) co_return Error::Format("dial tcp {}: {}", where, ec.message());
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  co_return Error();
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

// A read or write on the way through the proxy failed.
Error Socks5IoError(const error_code& ec) { return Error::Format("socks5: {}", ec.message()); }

// The client side of a SOCKS5 CONNECT, with user name and password authentication when the
// proxy address carries them. With `remote_dns` a host name is resolved by the proxy.
asio::awaitable<Error> Socks5Connect(tcp::socket& s, tcp::resolver& resolver, const Url& proxy,
                                     const std::string& host, std::uint16_t port, bool remote_dns) {
  error_code ec;
  const bool auth = proxy.has_user && !proxy.user.empty();
  std::string greet = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  co_await asio::async_write(s, asio::buffer(greet), Into(ec));
  if (ec) co_return Socks5IoError(ec);
  std::array<std::uint8_t, 2> choice{};
  co_await asio::async_read(s, asio::buffer(choice), Into(ec));
  if (ec) co_return Socks5IoError(ec);
  if (choice[0] != 5) co_return Error::New("socks5: proxy answered with another protocol");
  if (choice[1] == 2 && auth) {
    if (proxy.user.size() > 255 || proxy.password.size() > 255) {
      co_return Error::New("socks5: user name or password longer than 255 bytes");
    }
    std::string req;
    req.push_back(1);
    req.push_back(static_cast<char>(proxy.user.size()));
    req += proxy.user;
    req.push_back(static_cast<char>(proxy.password.size()));
    req += proxy.password;
    co_await asio::async_write(s, asio::buffer(req), Into(ec));
    if (ec) co_return Socks5IoError(ec);
    std::array<std::uint8_t, 2> status{};
    co_await asio::async_read(s, asio::buffer(status), Into(ec));
    if (ec) co_return Socks5IoError(ec);
    if (status[1] != 0) co_return Error::New("socks5: user name/password authentication failed");
  } else if (choice[1] != 0) {
    co_return Error::New("socks5: no acceptable authentication methods");
  }

  std::string req("\x05\x01\x00", 3);
  error_code parse_ec;
  asio::ip::address addr = asio::ip::make_address(host, parse_ec);
  if (parse_ec && !remote_dns) {
    const tcp::resolver::results_type r =
        co_await resolver.async_resolve(host, std::to_string(port), Into(ec));
    if (ec) co_return Error::Format("dial tcp: lookup {}: {}", host, ec.message());
    addr = r.begin()->endpoint().address();
    parse_ec = {};
  }
  if (!parse_ec && addr.is_v4()) {
    req.push_back(1);
    for (auto b : addr.to_v4().to_bytes()) req.push_back(static_cast<char>(b));
  } else if (!parse_ec) {
    req.push_back(4);
    for (auto b : addr.to_v6().to_bytes()) req.push_back(static_cast<char>(b));
  } else {
    if (host.size() > 255) co_return Error::New("socks5: host name longer than 255 bytes");
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  co_await asio::async_write(s, asio::buffer(req), Into(ec));
  if (ec) co_return Socks5IoError(ec);

  std::array<std::uint8_t, 4> head{};
  co_await asio::async_read(s, asio::buffer(head), Into(ec));
  if (ec) co_return Socks5IoError(ec);
  if (head[0] != 5) co_return Error::New("socks5: proxy answered with another protocol");
  if (head[1] != 0) {
    co_return Error::Format("socks5: connect to {}:{} failed: {}", host, port,
                            Socks5Reply(head[1]));
  }
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    std::array<std::uint8_t, 1> len{};
    co_await asio::async_read(s, asio::buffer(len), Into(ec));
    if (ec) co_return Socks5IoError(ec);
    rest = len[0] + 2u;
  } else {
    co_return Error::New("socks5: bad address type in reply");
  }
  std::array<std::uint8_t, 258> skip{};
  co_await asio::async_read(s, asio::buffer(skip.data(), rest), Into(ec));
  if (ec) co_return Socks5IoError(ec);
  co_return Error();
}

// TCP to the broker, through the SOCKS5 proxy that the environment names, if any.
asio::awaitable<Error> DialTcp(tcp::resolver& resolver, tcp::socket& sock, const Url& url,
                               Getenv getenv) {
  const Result<std::uint16_t> port = PortNumber(url, "tcp");
  if (!port) co_return port.error();
  const auto proxy_text = ProxyFor(url.host, url.port, getenv);
  if (!proxy_text) co_return co_await DialDirect(resolver, sock, url.host, *port);
  auto proxy = ParseUrl(*proxy_text);
  if (!proxy) co_return proxy.error().Wrap(fmt::format("proxy {:?}", RedactAddress(*proxy_text)));
  if (proxy->scheme != "socks5" && proxy->scheme != "socks5h") {
    co_return Error::Format("proxy: unknown scheme: {}", proxy->scheme);
  }
  std::uint16_t proxy_port = 1080;
  if (!proxy->port.empty()) {
    const Result<std::uint16_t> p = PortNumber(*proxy, "tcp");
    if (!p) co_return p.error();
    proxy_port = *p;
  }
  const Error err = co_await DialDirect(resolver, sock, proxy->host, proxy_port);
  if (err) co_return err;
  co_return co_await Socks5Connect(sock, resolver, *proxy, url.host, *port,
                                   proxy->scheme == "socks5h");
}

}  // namespace

class TlsContext {
 public:
  explicit TlsContext(const TlsSettings& settings)
      : ctx(ssl::context::tls_client),
        check_host_name(settings.check_host_name),
        on_unchecked_host(settings.on_unchecked_host) {}

  // Constant after MakeTlsContext; OpenSSL allows streams on many threads to share it.
  ssl::context ctx;
  const bool check_host_name;
  const std::function<void()> on_unchecked_host;
};

namespace {

// SNI and host name (or IP address) verification on one TLS stream, both done by OpenSSL so
// that a failed check is reported with OpenSSL's own reason. Without the check the name is still
// sent, so that a broker serving several names picks its certificate as usual.
void PrepareTls(SSL* ssl, const std::string& host, const TlsContext& tls) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIpLiteral(host)) {
    if (tls.check_host_name) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    if (tls.check_host_name) X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (!tls.check_host_name && tls.on_unchecked_host) tls.on_unchecked_host();
}

template <typename Stream>
asio::awaitable<Error> TlsHandshake(Stream& stream) {
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::client, Into(ec));
  if (!ec) co_return Error();
  const long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    co_return Error::Format("tls: certificate verify failed: {}",
                            X509_verify_cert_error_string(verify));
  }
  co_return Error::Format("tls: handshake failed: {}", ec.message());
}

// The reads and writes of the byte-stream transports. The transports return these awaitables
// as their own, so a read costs one coroutine frame, as it would written out in each.
template <typename Stream>
asio::awaitable<Result<std::size_t>> ReadSomeFrom(Stream& s, asio::mutable_buffer buf) {
  error_code ec;
  const std::size_t n = co_await s.async_read_some(buf, Into(ec));
  if (ec) co_return StreamError(ec);
  co_return n;
}

template <typename Stream>
asio::awaitable<Error> WriteAll(Stream& s, asio::const_buffer buf) {
  error_code ec;
  co_await asio::async_write(s, buf, Into(ec));
  if (ec) co_return StreamError(ec);
  co_return Error();
}

void CloseQuietly(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

class TcpTransport final : public Transport {
 public:
  TcpTransport(asio::io_context& ioc, Url url, Getenv getenv)
      : url_(std::move(url)), getenv_(getenv), resolver_(ioc), sock_(ioc) {}

  asio::awaitable<Error> Connect() override { return DialTcp(resolver_, sock_, url_, getenv_); }
  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    return ReadSomeFrom(sock_, buf);
  }
  asio::awaitable<Error> Write(asio::const_buffer buf) override { return WriteAll(sock_, buf); }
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
  TlsTransport(asio::io_context& ioc, Url url, Getenv getenv, std::shared_ptr<TlsContext> tls)
      : url_(std::move(url)),
        getenv_(getenv),
        resolver_(ioc),
        tls_(std::move(tls)),
        stream_(ioc, tls_->ctx) {}

  asio::awaitable<Error> Connect() override {
    const Error err = co_await DialTcp(resolver_, stream_.next_layer(), url_, getenv_);
    if (err) co_return err;
    PrepareTls(stream_.native_handle(), url_.host, *tls_);
    co_return co_await TlsHandshake(stream_);
  }
  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    return ReadSomeFrom(stream_, buf);
  }
  asio::awaitable<Error> Write(asio::const_buffer buf) override { return WriteAll(stream_, buf); }
  void Close() override {
    resolver_.cancel();
    CloseQuietly(stream_.next_layer());
  }

 private:
  Url url_;
  Getenv getenv_;
  tcp::resolver resolver_;
  std::shared_ptr<TlsContext> tls_;  // outlives the stream made from it
  ssl::stream<tcp::socket> stream_;
};

// MQTT over WebSocket: binary messages on the subprotocol "mqtt". The packets are a byte
// stream across messages, so reading ignores message boundaries.
template <typename Next>
class WsTransport final : public Transport {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

  WsTransport(asio::io_context& ioc, Url url, std::shared_ptr<TlsContext> tls)
      : url_(std::move(url)), resolver_(ioc), tls_(std::move(tls)), ws_(MakeNext(ioc)) {}

  asio::awaitable<Error> Connect() override {
    const Result<std::uint16_t> port = PortNumber(url_, "tcp");
    if (!port) co_return port.error();
    Error err = co_await DialDirect(resolver_, beast::get_lowest_layer(ws_), url_.host, *port);
    if (err) co_return err;
    if constexpr (kTls) {
      PrepareTls(ws_.next_layer().native_handle(), url_.host, *tls_);
      err = co_await TlsHandshake(ws_.next_layer());
      if (err) co_return err;
    }
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "mqtt");
    }));
    ws_.read_message_max(0);  // our own reader bounds the packets
    ws_.binary(true);
    const std::string target = url_.raw_path.empty() ? "/" : url_.raw_path;
    error_code ec;
    co_await ws_.async_handshake(url_.HostPort(), target, Into(ec));
    if (ec) {
      co_return Error::Format("websocket handshake with {}: {}", url_.Redacted(), ec.message());
    }
    co_return Error();
  }
  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    return ReadSomeFrom(ws_, buf);
  }
  asio::awaitable<Error> Write(asio::const_buffer buf) override {
    error_code ec;
    co_await ws_.async_write(buf, Into(ec));
    if (ec) co_return StreamError(ec);
    co_return Error();
  }
  void Close() override {
    resolver_.cancel();
    CloseQuietly(beast::get_lowest_layer(ws_));
  }

 private:
  Next MakeNext(asio::io_context& ioc) {
    if constexpr (kTls) {
      return Next(ioc, tls_->ctx);
    } else {
      return Next(ioc);
    }
  }

  Url url_;
  tcp::resolver resolver_;
  std::shared_ptr<TlsContext> tls_;  // null for plain WebSocket; outlives the stream
  websocket::stream<Next> ws_;
};

class UnixTransport final : public Transport {
 public:
  UnixTransport(asio::io_context& ioc, Url url) : url_(std::move(url)), sock_(ioc) {}

  asio::awaitable<Error> Connect() override {
    // unix:///run/broker.sock names the socket by the path, unix://broker.sock by the host.
    const std::string path = url_.path.empty() ? url_.host : url_.path;
    error_code ec;
    asio::local::stream_protocol::endpoint where;
    try {
      // Throws for a path longer than a socket address holds.
      where = asio::local::stream_protocol::endpoint(path);
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    if (!ec) co_await sock_.async_connect(where, Into(ec));
    if (ec) co_return Error::Format("dial unix {}: {}", path, ec.message());
    co_return Error();
  }
  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    return ReadSomeFrom(sock_, buf);
  }
  asio::awaitable<Error> Write(asio::const_buffer buf) override { return WriteAll(sock_, buf); }
  void Close() override {
    error_code ignored;
    sock_.close(ignored);
  }

 private:
  Url url_;
  asio::local::stream_protocol::socket sock_;
};

}  // namespace

support::Result<std::shared_ptr<TlsContext>> MakeTlsContext(const TlsSettings& settings) {
  try {
    auto tls = std::make_shared<TlsContext>(settings);
    // The system's trust store, unless the settings replace it; OpenSSL also reads
    // SSL_CERT_FILE and SSL_CERT_DIR here.
    if (!settings.OwnTrust()) tls->ctx.set_default_verify_paths();
    if (auto problem = LoadTlsFiles(tls->ctx.native_handle(), settings)) {
      const std::string& path = problem->file == TlsFile::kCaFile   ? settings.ca_file
                                : problem->file == TlsFile::kCaPath ? settings.ca_path
                                : problem->file == TlsFile::kCert   ? settings.cert_file
                                                                    : settings.key_file;
      return problem->error.Wrap(fmt::format("tls: {} {:?}", TlsFileName(problem->file), path));
    }
    tls->ctx.set_verify_mode(ssl::verify_peer);
    return tls;
  } catch (const boost::system::system_error& e) {
    // Setting up a TLS context fails when OpenSSL cannot initialise it or read the trust store.
    return Error::New(e.what());
  }
}

support::Result<std::unique_ptr<Transport>> MakeTransport(asio::io_context& ioc, const Url& url,
                                                          Getenv getenv,
                                                          std::shared_ptr<TlsContext> tls) {
  const std::string& s = url.scheme;
  if (IsTlsScheme(s) && !tls) return Error::Format("{}: no TLS context", url.Redacted());
  try {
    if (s == "tcp" || s == "mqtt") {
      return std::unique_ptr<Transport>(new TcpTransport(ioc, url, getenv));
    }
    if (s == "ssl" || s == "tls" || s == "mqtts" || s == "mqtt+ssl" || s == "tcps") {
      return std::unique_ptr<Transport>(new TlsTransport(ioc, url, getenv, std::move(tls)));
    }
    if (s == "ws") {
      return std::unique_ptr<Transport>(new WsTransport<tcp::socket>(ioc, url, nullptr));
    }
    if (s == "wss") {
      return std::unique_ptr<Transport>(
          new WsTransport<ssl::stream<tcp::socket>>(ioc, url, std::move(tls)));
    }
    if (s == "unix") return std::unique_ptr<Transport>(new UnixTransport(ioc, url));
  } catch (const boost::system::system_error& e) {
    // A TLS stream cannot be made when OpenSSL runs out of memory.
    return Error::New(e.what());
  }
  return support::Error::Format("unknown protocol scheme {:?} in broker address", s);
}

}  // namespace mqtt
