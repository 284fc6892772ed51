#include "app/common/broker_settings.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/common/input_file.hpp"
#include "mqtt/url.hpp"

namespace app {

std::string addPortIfNotSet(std::string_view address, std::uint16_t port) {
  if (address.find(':') != std::string_view::npos) return std::string(address);
  std::string out(address);
  out += ':';
  out += std::to_string(port);
  return out;
}

namespace {

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Host and port of an address (after "scheme://" and any user information, up to the path).
std::string_view HostPort(std::string_view address, std::size_t start) {
  const std::size_t end = address.find_first_of("/?#", start);
  std::string_view hp =
      address.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (const std::size_t at = hp.rfind('@'); at != std::string_view::npos) hp.remove_prefix(at + 1);
  return hp;
}

// Whether a host and port names a port: after the "]" of a bracketed IPv6 address, or after
// the one colon of any other host.
bool NamesPort(std::string_view hp) {
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t close = hp.find(']');
    return close != std::string_view::npos && close + 1 < hp.size();
  }
  return hp.find(':') != std::string_view::npos;
}

}  // namespace

support::Result<std::string> BrokerServer(std::string_view address, std::uint16_t port) {
  const std::size_t sep = address.find("://");
  if (sep == std::string_view::npos) {
    // "unix:/tmp/x" would otherwise be read as host "unix" with a bad port. "tcp:1884" stays
    // what it always was: host "tcp", port 1884.
    const std::size_t colon = address.find(':');
    if (colon != std::string_view::npos && mqtt::IsBrokerScheme(address.substr(0, colon)) &&
        !(colon + 1 < address.size() && AllDigits(address.substr(colon + 1)))) {
      const std::string_view scheme = address.substr(0, colon);
      std::string_view rest = address.substr(colon + 1);
      // A socket path keeps its leading "/": unix:///tmp/x.
      if (scheme != "unix") rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
      return support::Error::Format(
          "broker address {:?}: missing \"//\" after \"{}:\", as in {}://{}",
          mqtt::RedactAddress(address), scheme, scheme, mqtt::RedactAddress(rest));
    }
  }
  const std::string_view hp = HostPort(address, sep == std::string_view::npos ? 0 : sep + 3);
  if ((hp.empty() || hp[0] != '[') && std::count(hp.begin(), hp.end(), ':') > 1) {
    return support::Error::Format(
        "broker address {:?}: an IPv6 address must be written in brackets, as in [::1]:{}",
        mqtt::RedactAddress(address), port);
  }
  if (sep == std::string_view::npos) {
    if (!hp.empty() && hp[0] == '[' && !NamesPort(hp)) {
      return std::string(address) + ":" + std::to_string(port);
    }
    return addPortIfNotSet(address, port);
  }
  // Plain MQTT over TCP has a well-known port; the other schemes keep needing one of their own.
  if (mqtt::IsPlainTcpScheme(address.substr(0, sep)) && !hp.empty() && !NamesPort(hp)) {
    const std::size_t hp_end = static_cast<std::size_t>(hp.data() - address.data()) + hp.size();
    std::string out(address.substr(0, hp_end));
    out += ':' + std::to_string(port);
    out += address.substr(hp_end);
    return out;
  }
  return std::string(address);
}

support::Result<std::string> ReadPasswordFile(const std::string& path) {
  const auto fail = [&path](int err) {
    return support::Error::Format("--password-file {:?}: {}", path, std::strerror(err));
  };
  auto fd = OpenInputFile(path);
  if (!fd) return fd.error().Wrap(fmt::format("--password-file {:?}", path));
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(fdopen(*fd, "rb"), &std::fclose);
  if (!f) {
    const int err = errno;
    (void)close(*fd);
    return fail(err);
  }
  // Only the first line counts, and reading stops once it is too long to be a password (one
  // byte more than the limit may still be the carriage return), whatever size the file has.
  std::string line;
  for (int c;
       line.size() <= kMaxCredentialLength + 1 && (c = std::fgetc(f.get())) != EOF && c != '\n';) {
    line.push_back(static_cast<char>(c));
  }
  if (std::ferror(f.get())) return fail(errno);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxCredentialLength) {
    return support::Error::Format(
        "--password-file {:?}: the password is longer than the {} bytes MQTT allows", path,
        kMaxCredentialLength);
  }
  // Sent as it is, an empty password would look to the broker like none at all.
  if (line.empty()) {
    return support::Error::Format("--password-file {:?}: the first line is empty", path);
  }
  return line;
}

std::string genIdFrom(std::uint32_t unix_seconds, const std::array<std::uint8_t, 3>& random) {
  // Byte 0 of the big-endian time is dropped: three time bytes and three random bytes make six
  // bytes, which base64 turns into exactly eight characters without padding.
  const std::uint8_t b[6] = {static_cast<std::uint8_t>(unix_seconds >> 16),
                             static_cast<std::uint8_t>(unix_seconds >> 8),
                             static_cast<std::uint8_t>(unix_seconds),
                             random[0],
                             random[1],
                             random[2]};
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(8);
  for (int i = 0; i < 6; i += 3) {
    const std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kAlphabet[(v >> 18) & 0x3f];
    out += kAlphabet[(v >> 12) & 0x3f];
    out += kAlphabet[(v >> 6) & 0x3f];
    out += kAlphabet[v & 0x3f];
  }
  return out;
}

std::string genId() {
  std::array<std::uint8_t, 3> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t n = getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return genIdFrom(static_cast<std::uint32_t>(secs), random);
}

}  // namespace app
