/*
 * Turns raw bytes into the text of a JSON string in one pass, copying stretches that need no
 * escape as whole runs. A table settles bytes below 0x80; for the others, Utf8SequenceLength
 * decides whether a valid sequence starts there. Utf8Cut serves callers that split long text
 * first, so that no piece ends inside a sequence and has its bytes replaced.
 */
#include "support/json_writer.hpp"

#include <array>
#include <cstdint>

namespace support {

namespace {

// For each byte below 0x80: 0 = copy, 1 = needs an escape.
constexpr std::array<std::uint8_t, 128> kAsciiEscape = [] {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<std::size_t>(c)] = 1;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      return;
  }
}

}  // namespace

// The first byte fixes the length and, for a few values, narrows the range of the second; later
// bytes need only lie in 0x80..0xBF. E2 82 AC gives 3, while E0 80 80 gives 0 because its second
// byte is below 0xA0.
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

std::size_t Utf8Cut(std::string_view s, std::size_t at) {
  // Steps back over continuation bytes: for E2 82 AC and `at` 2 the result is 0. The loop tests
  // cut + 3 > at because at - 3 would wrap for a small `at`.
  std::size_t cut = at;
  while (cut + 3 > at && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendJsonStringContent(out, s);
  out.push_back('"');
}

void AppendJsonStringContent(std::string& out, std::string_view s) {
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kAsciiEscape[c] == 0) {
        ++i;
        continue;
      }
      // The pending run goes out before the escape to keep the order; the next run starts behind
      // the escaped byte.
      out.append(s.data() + run, i - run);
      AppendAsciiEscape(out, c);
      run = ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      // Only one byte is consumed, so a truncated E2 82 at the end becomes two replacements, and a
      // valid character right after a bad byte survives.
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + run, i - run);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      run = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + run, i - run);
}

}  // namespace support
