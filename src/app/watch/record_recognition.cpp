/*
 * Turns one message, a topic and its payload, into a sensor reading, or into nothing when the two
 * don't fit a known shape. A payload whose first non-blank character is an opening brace is parsed
 * as JSON: with a "serial" key it must be a whole record, otherwise it is one channel's object and
 * the topic supplies the serial. Other payloads must be a plain number, and the topic then names
 * both serial and channel. The helpers share no state and report a mismatch as an empty optional,
 * which ends the recognition.
 */
#include "app/watch/record_recognition.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/json_writer.hpp"

namespace app::watch {

namespace {

using Json = nlohmann::json;

std::string Label(std::string_view s) {
  if (s.size() > kMaxLabel) s = s.substr(0, support::Utf8Cut(s, kMaxLabel));
  return std::string(s);
}

// A whole number in 1..UINT32_MAX written only with digits.
std::optional<std::uint32_t> Digits(std::string_view s) {
  // UINT32_MAX has ten digits, so longer text is refused, even when it is only padded with leading
  // zeros.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses trailing characters, as in "12a"; a sign already fails, because
  // from_chars takes none for an unsigned type.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// A number after an optional (case-insensitive) two-letter prefix: "700002", "SN700002".
std::optional<std::uint32_t> Numbered(std::string_view level, std::string_view prefix) {
  if (auto n = Digits(level)) return n;
  if (level.size() <= prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Setting bit 0x20 lower-cases an ASCII letter, so `prefix` itself must be given in lower
    // case.
    if ((level[i] | 0x20) != prefix[i]) return std::nullopt;
  }
  return Digits(level.substr(prefix.size()));
}

struct TopicSerial {
  std::uint32_t serial;
  std::string_view rest;  // the topic after the serial's level and its '/'
};

// The leftmost level that reads as a serial wins: "plant/SN700002/ch3" gives 700002 and the rest
// "ch3", but "12/SN700002/ch3" gives 12. The rest is a view into `topic`, which must outlive it.
std::optional<TopicSerial> SerialOfTopic(std::string_view topic) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = topic.find('/', start);
    const std::string_view level = topic.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto serial = Numbered(level, "sn")) {
      return TopicSerial{
          *serial, slash == std::string_view::npos ? std::string_view{} : topic.substr(slash + 1)};
    }
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

std::optional<std::uint32_t> UintField(const Json& o, const char* key) {
  const auto it = o.find(key);
  // Negative numbers and numbers written with a fraction are not stored as unsigned, so they are
  // refused; 0 passes here, unlike in Digits.
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto n = it->get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::string TextField(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return Label(it->get_ref<const std::string&>());
}

// A channel's object: {"channel":N, "name":..., "unit":..., "value":V}; V a number, or
// anything else for a reading that is not one.
std::optional<ChannelReading> ChannelOf(const Json& o) {
  // The key must be known to exist before the const operator[] below, which may not be used with a
  // missing one.
  if (!o.is_object() || !o.contains("value")) return std::nullopt;
  const auto channel = UintField(o, "channel");
  if (!channel) return std::nullopt;
  ChannelReading c;
  c.channel = *channel;
  c.name = TextField(o, "name");
  c.unit = TextField(o, "unit");
  const Json& v = o["value"];
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) c.value = d;
  }
  return c;
}

std::optional<SensorReading> WholeRecord(const Json& o) {
  const auto serial = UintField(o, "serial");
  const auto values = o.find("values");
  if (!serial || values == o.end() || !values->is_array()) return std::nullopt;
  SensorReading r;
  r.serial = *serial;
  r.name = TextField(o, "name");
  r.time = TextField(o, "time");
  for (const Json& v : *values) {
    // Elements beyond the limit are dropped unchecked, while a malformed one before it rejects the
    // whole record.
    if (r.channels.size() == kMaxChannels) break;
    auto c = ChannelOf(v);
    if (!c) return std::nullopt;
    r.channels.push_back(std::move(*c));
  }
  return r;
}

// A payload that is one number, perhaps with white space around it.
std::optional<double> PlainNumber(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  if (s.empty() || s.size() > 40) return std::nullopt;
  // strtod needs a terminated string, which a view doesn't promise.
  const std::string text(s);
  char* end = nullptr;
  // strtod sets errno only on failure, so an older ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

std::optional<SensorReading> RecognizeReading(std::string_view topic, std::string_view payload) {
  if (payload.size() > kMaxRecordPayload) return std::nullopt;
  const std::size_t first = payload.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && payload[first] == '{') {
    // The parser keeps its nesting on the heap, and the payload is bounded: no input reaches
    // the stack's limit.
    const Json doc = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    // A record that fails here is not retried with the topic's serial.
    if (doc.contains("serial")) return WholeRecord(doc);
    auto channel = ChannelOf(doc);
    const auto serial = SerialOfTopic(topic);
    if (!channel || !serial) return std::nullopt;
    SensorReading r;
    r.serial = serial->serial;
    r.channels.push_back(std::move(*channel));
    return r;
  }
  const auto serial = SerialOfTopic(topic);
  if (!serial || serial->rest.empty()) return std::nullopt;
  const auto value = PlainNumber(payload);
  if (!value) return std::nullopt;
  // The channel's level: the one right after the serial's.
  const std::string_view level = serial->rest.substr(0, serial->rest.find('/'));
  if (level.empty()) return std::nullopt;
  ChannelReading c;
  c.value = value;
  // "ch3", "CH3" and "3" all give channel 3; "ch0" is no valid number and so becomes a name, like
  // "temperature".
  if (auto n = Numbered(level, "ch")) {
    c.channel = *n;
  } else {
    c.name = Label(level);
  }
  SensorReading r;
  r.serial = serial->serial;
  r.channels.push_back(std::move(c));
  return r;
}

}  // namespace app::watch
