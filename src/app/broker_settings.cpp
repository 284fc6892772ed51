/*
 * Completes broker addresses that carry no port and makes identifiers of eight characters. One
 * function gathers the random bytes and the clock time and hands both to a second one, which
 * depends on its arguments alone and so gives the same text for the same input.
 */
#include "app/broker_settings.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

namespace app {

std::string addPortIfNotSet(std::string_view address, std::uint16_t port) {
  // A colon anywhere leaves the address as it is; with port 1883, "host" becomes "host:1883".
  if (address.find(':') != std::string_view::npos) return std::string(address);
  std::string out(address);
  out += ':';
  out += std::to_string(port);
  return out;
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
    // Three bytes form 24 bits, cut into four indexes of six bits: 1, 2, 3 give 0, 16, 8, 3, hence
    // "AQID".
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
    // The call may deliver fewer bytes than asked for, so each turn requests just the remainder.
    const ssize_t n = getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Callers recognise failure by the empty text.
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return genIdFrom(static_cast<std::uint32_t>(secs), random);
}

}  // namespace app
