#include "app/publish/sensor_args.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include "app/publish/acquisition_timing.hpp"

namespace app {
namespace {

// Splits at every "+".
std::vector<std::string_view> SplitPlus(std::string_view s) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t plus = s.find('+');
    pieces.push_back(s.substr(0, plus));
    if (plus == std::string_view::npos) return pieces;
    s.remove_prefix(plus + 1);
  }
}

// Only decimal digits (no sign, no blanks) that fit 32 bits unsigned count as a serial number.
bool IsSerialKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
  }
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  return ec == std::errc() && end == key.data() + key.size();
}

// A whole number of seconds in the signed 32-bit range, with an optional sign; the error text
// says what was wrong with it.
support::Result<std::int32_t> ParseSeconds(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) return support::Error::Format("parsing \"{}\": invalid syntax", s);
  std::int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) break;
  }
  if (s[0] == '-') v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return support::Error::Format("parsing \"{}\": value out of range", s);
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace

SensorSelection ParseSensorArgs(const std::vector<std::string>& args, std::FILE* messages) {
  SensorSelection sel;
  for (const std::string& arg : args) {
    const std::vector<std::string_view> pieces = SplitPlus(arg);
    const std::string_view key = pieces[0];
    // An empty key would enter the filters as a serial or path that no hub has.
    if (key.empty()) {
      fmt::print(messages, "{}: missing serial number or path, skipping sensor\n", arg);
      continue;
    }
    sConf conf;
    if (pieces.size() > 1) {
      const std::string_view option = pieces[1];
      if (option == "f" || option == "F") {
        // Fast mode is not offered: the sensor keeps the default interval.
        fmt::print(messages,
                   "{}: fast mode is currently not supported, using default values for sensor\n",
                   arg);
      } else if (auto d = support::ParseDuration(option)) {
        conf.Every = *d;
      } else if (auto secs = ParseSeconds(option)) {
        conf.Every = std::chrono::seconds(*secs);
      } else {
        fmt::print(messages, "{}: {}, skipping sensor\n", arg, secs.error());
        continue;
      }
      if (conf.Every.count() < 0) {
        fmt::print(messages, "{}: negative value for 'interval', skipping sensor\n", arg);
        continue;
      }
      if (conf.Every > kMaxInterval) {
        fmt::print(messages, "{}: parsing \"{}\": value out of range, skipping sensor\n", arg,
                   option);
        continue;
      }
    }
    if (IsSerialKey(key)) {
      sel.serials.emplace_back(key);
    } else {
      sel.paths.emplace_back(key);
    }
    sel.settings.insert_or_assign(std::string(key), conf);
  }
  return sel;
}

}  // namespace app
