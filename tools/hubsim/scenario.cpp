/*
 * Turns the JSON text of a scenario into a Scenario of hubs, each with a sensor, its channels and
 * a list of faults. ParseScenario is the entry point and descends through ParseHub, ParseSensor,
 * ParseChannel and ParseSource, with ParseFault beside them. Each level first checks its keys,
 * then lets the Get helpers overwrite only those fields that the document mentions, so a missing
 * key keeps the default of the struct. The first problem throws and ends the whole parse, and the
 * caller's Scenario is replaced only after everything has been accepted.
 */
#include "scenario.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace hubsim {
namespace {

using nlohmann::json;

// Parse failures travel as this exception inside the parser only; ParseScenario turns it into
// a message. `where` names the place in the document, as in "hubs[1].sensor.channels[0]".
struct BadScenario : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Joins place and reason into one message, as in "hubs[1].path: is required". It never returns, so
// callers can use the checked value right after the call without an else branch.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw BadScenario(where + ": " + what);
}

// Unknown keys are refused: a misspelt fault or field would otherwise pass silently.
void CheckKeys(const json& obj, const std::string& where,
               std::initializer_list<std::string_view> keys) {
  // This check has to come first: items() also walks arrays, giving indexes as keys, and the
  // lookups that callers make afterwards expect an object.
  if (!obj.is_object()) Fail(where, "must be an object");
  for (const auto& item : obj.items()) {
    bool known = false;
    for (std::string_view k : keys) known = known || item.key() == k;
    if (!known) Fail(where, "unknown key \"" + item.key() + "\"");
  }
}

// Reads an optional unsigned field; without the key, `out` keeps its value. The limit defaults to
// the largest value of T and can be narrowed by the caller.
template <typename T>
void GetUint(const json& obj, const char* key, const std::string& where, T& out,
             std::uint64_t max = std::numeric_limits<T>::max()) {
  if (!obj.contains(key)) return;
  const json& v = obj.at(key);
  // The sign is tested before the unsigned comparison, since -1 read as unsigned would be a huge
  // number. The limit is compared in 64 bits, before the cast to T: 300 for an 8-bit field is
  // refused instead of being stored as 44. Numbers written with a fraction, such as 5.0, are not
  // integers here and fail too.
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::uint64_t>() > max) {
    Fail(where + "." + key, "must be an integer from 0 to " + std::to_string(max));
  }
  out = static_cast<T>(v.get<std::uint64_t>());
}

// Counterpart of GetUint for signed fields: negative numbers are accepted, and a missing key
// leaves `out` alone.
void GetInt(const json& obj, const char* key, const std::string& where, int& out) {
  if (!obj.contains(key)) return;
  const json& v = obj.at(key);
  if (!v.is_number_integer()) Fail(where + "." + key, "must be an integer");
  out = v.get<int>();
}

// Accepts integers and fractions alike, reads them as double and then converts to T, so a float
// field gets the value rounded to its precision.
template <typename T>
void GetNumber(const json& obj, const char* key, const std::string& where, T& out) {
  if (!obj.contains(key)) return;
  const json& v = obj.at(key);
  if (!v.is_number()) Fail(where + "." + key, "must be a number");
  out = static_cast<T>(v.get<double>());
}

// The limit counts bytes of the UTF-8 text, not characters, so a name with accented letters
// reaches it earlier. `out` is already overwritten when the length check throws, which does no
// harm because the half-filled struct is dropped with the exception.
void GetString(const json& obj, const char* key, const std::string& where, std::string& out) {
  if (!obj.contains(key)) return;
  const json& v = obj.at(key);
  if (!v.is_string()) Fail(where + "." + key, "must be a string");
  out = v.get<std::string>();
  if (out.size() > 255) Fail(where + "." + key, "longer than 255 bytes");
}

// Takes only the JSON literals true and false; 0 and 1 are refused.
void GetBool(const json& obj, const char* key, const std::string& where, bool& out) {
  if (!obj.contains(key)) return;
  const json& v = obj.at(key);
  if (!v.is_boolean()) Fail(where + "." + key, "must be true or false");
  out = v.get<bool>();
}

// Accepts three spellings: a bare number, the string "nan" (JSON has no literal for it), or an
// object with a "type". Any other string or value falls through to CheckKeys, which refuses it as
// not being an object.
ValueSource ParseSource(const json& v, const std::string& where) {
  ValueSource s;
  if (v.is_number()) {
    s.value = v.get<double>();
    return s;
  }
  if (v.is_string() && v.get<std::string>() == "nan") {
    s.kind = ValueSource::Kind::kNan;
    return s;
  }
  CheckKeys(
      v, where,
      {"type", "value", "start", "step", "offset", "amplitude", "period_s", "seed", "min", "max"});
  // An object without "type" counts as constant, so {"value": 3} is enough.
  std::string type = "constant";
  GetString(v, "type", where, type);
  if (type == "constant") {
    s.kind = ValueSource::Kind::kConstant;
  } else if (type == "ramp") {
    s.kind = ValueSource::Kind::kRamp;
  } else if (type == "sine") {
    s.kind = ValueSource::Kind::kSine;
  } else if (type == "random") {
    s.kind = ValueSource::Kind::kRandom;
  } else if (type == "nan") {
    s.kind = ValueSource::Kind::kNan;
  } else {
    Fail(where + ".type", "must be constant, ramp, sine, random or nan");
  }
  // All parameters are read whatever the type is, so a key that belongs to another type, such as
  // "step" beside "sine", is still checked for being a number but raises no error.
  GetNumber(v, "value", where, s.value);
  GetNumber(v, "start", where, s.start);
  GetNumber(v, "step", where, s.step);
  GetNumber(v, "offset", where, s.offset);
  GetNumber(v, "amplitude", where, s.amplitude);
  GetNumber(v, "period_s", where, s.period_s);
  GetUint(v, "seed", where, s.seed);
  GetNumber(v, "min", where, s.min);
  GetNumber(v, "max", where, s.max);
  // Checked after reading so that the value in force is tested, whether given or default. Other
  // types may carry any period.
  if (s.kind == ValueSource::Kind::kSine && !(s.period_s > 0))
    Fail(where + ".period_s", "must be above 0");
  return s;
}

Channel ParseChannel(const json& v, const std::string& where) {
  CheckKeys(v, where, {"symbol", "name", "unit", "display", "digits", "mode", "value"});
  Channel c;
  GetString(v, "symbol", where, c.symbol);
  GetString(v, "name", where, c.name);
  GetString(v, "unit", where, c.unit);
  GetUint(v, "display", where, c.display);
  // "digits" and "mode" are a readable way to write the display byte: digits fill the low three
  // bits, mode the two above. Digits 5 with mode 2 gives 5 | (2 << 3) = 21. Either key alone takes
  // 0 for the other, and both override a "display" given alongside.
  if (v.contains("digits") || v.contains("mode")) {
    std::uint8_t digits = 0;
    std::uint8_t mode = 0;
    GetUint(v, "digits", where, digits, 7);
    GetUint(v, "mode", where, mode, 3);
    c.display = static_cast<std::uint8_t>(digits | (mode << 3));
  }
  if (v.contains("value")) c.source = ParseSource(v.at("value"), where + ".value");
  return c;
}

Sensor ParseSensor(const json& v, const std::string& where) {
  CheckKeys(v, where,
            {"address",
             "protocol_version",
             "serial",
             "serial_bit31",
             "class",
             "sw_minor",
             "sw_major",
             "print_number",
             "sw_number",
             "hw_config",
             "prod_data",
             "sw_desc",
             "bootloader",
             "hash",
             "class_version",
             "lead_time",
             "conversion_time_ms",
             "pause_time_ms",
             "idle_current",
             "cycle_current_warm",
             "cycle_current_cold",
             "name",
             "extension",
             "flags",
             "channels"});
  Sensor s;
  GetUint(v, "address", where, s.address);
  GetUint(v, "protocol_version", where, s.protocol_version);
  GetUint(v, "serial", where, s.serial);
  // Sets the top bit on the serial read just above, so serial 5 becomes 0x80000005. It must follow
  // that read, which would overwrite the bit. False does not clear a bit that the serial itself
  // contains.
  bool bit31 = false;
  GetBool(v, "serial_bit31", where, bit31);
  if (bit31) s.serial |= 0x80000000u;
  GetUint(v, "class", where, s.cls);
  GetUint(v, "sw_minor", where, s.sw_minor);
  GetUint(v, "sw_major", where, s.sw_major);
  GetUint(v, "print_number", where, s.print_number);
  GetUint(v, "sw_number", where, s.sw_number);
  GetUint(v, "hw_config", where, s.hw_config);
  GetUint(v, "prod_data", where, s.prod_data);
  GetString(v, "sw_desc", where, s.sw_desc);
  // A null counts like a missing key: the sensor keeps its default bootloader. An empty object
  // does set one, with default fields.
  if (v.contains("bootloader") && !v.at("bootloader").is_null()) {
    const json& b = v.at("bootloader");
    const std::string bw = where + ".bootloader";
    CheckKeys(b, bw, {"sw_number", "sw_minor", "sw_major", "desc"});
    Bootloader bl;
    GetUint(b, "sw_number", bw, bl.sw_number);
    GetUint(b, "sw_minor", bw, bl.sw_minor);
    GetUint(b, "sw_major", bw, bl.sw_major);
    GetString(b, "desc", bw, bl.desc);
    s.bootloader = bl;
  }
  if (v.contains("hash")) {
    const json& h = v.at("hash");
    if (!h.is_array() || h.size() > 58) Fail(where + ".hash", "must be a list of at most 58 bytes");
    // A given list replaces the default hash entirely, even when it is empty.
    s.hash.clear();
    for (const json& b : h) {
      if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255)
        Fail(where + ".hash", "must hold bytes");
      s.hash.push_back(static_cast<std::uint8_t>(b.get<int>()));
    }
  }
  GetUint(v, "class_version", where, s.class_version);
  GetUint(v, "lead_time", where, s.lead_time);
  GetUint(v, "conversion_time_ms", where, s.conversion_time_ms);
  GetUint(v, "pause_time_ms", where, s.pause_time_ms);
  GetNumber(v, "idle_current", where, s.idle_current);
  GetNumber(v, "cycle_current_warm", where, s.cycle_current_warm);
  GetNumber(v, "cycle_current_cold", where, s.cycle_current_cold);
  GetString(v, "name", where, s.name);
  if (v.contains("extension") && !v.at("extension").is_null()) {
    const json& e = v.at("extension");
    const std::string ew = where + ".extension";
    CheckKeys(e, ew, {"class", "version", "sample_rate"});
    // Set before reading "class", so an extension object that omits the class still gets class 1.
    s.extension_class = 1;
    GetUint(e, "class", ew, s.extension_class);
    GetUint(e, "version", ew, s.extension_version);
    GetNumber(e, "sample_rate", ew, s.sample_rate);
  }
  GetUint(v, "flags", where, s.flags, 15);
  if (v.contains("channels")) {
    const json& chs = v.at("channels");
    // A reading of n channels takes 1 + 4n data bytes, which must fit into one frame.
    if (!chs.is_array() || chs.size() > 14)
      Fail(where + ".channels", "must be a list of at most 14 channels");
    for (std::size_t i = 0; i < chs.size(); ++i) {
      s.channels.push_back(ParseChannel(chs[i], where + ".channels[" + std::to_string(i) + "]"));
    }
  }
  return s;
}

Fault ParseFault(const json& v, const std::string& where) {
  CheckKeys(v, where,
            {"kind", "cmd", "after", "count", "every", "delay_ms", "status", "length", "every_ms",
             "after_exchanges", "after_ms", "unplug"});
  Fault f;
  // Maps the scenario's spelling to the fault kind; the match is exact and case-sensitive. A new
  // kind needs an entry here, or the parser refuses it.
  static const std::pair<const char*, Fault::Kind> kKinds[] = {
      {"no_answer", Fault::Kind::kNoAnswer},   {"delay", Fault::Kind::kDelay},
      {"bad_crc", Fault::Kind::kBadCrc},       {"wrong_seq", Fault::Kind::kWrongSeq},
      {"status", Fault::Kind::kStatus},        {"short_frame", Fault::Kind::kShortFrame},
      {"long_frame", Fault::Kind::kLongFrame}, {"unsolicited", Fault::Kind::kUnsolicited},
      {"open_fails", Fault::Kind::kOpenFails}, {"read_error", Fault::Kind::kReadError},
  };
  std::string kind;
  GetString(v, "kind", where, kind);
  bool found = false;
  for (const auto& [name, k] : kKinds) {
    if (kind == name) {
      f.kind = k;
      found = true;
    }
  }
  // This also catches a missing "kind", which leaves the text empty and matches no entry.
  if (!found) Fail(where + ".kind", "unknown fault kind \"" + kind + "\"");
  GetInt(v, "cmd", where, f.cmd);
  GetUint(v, "after", where, f.after);
  GetUint(v, "count", where, f.count);
  GetUint(v, "every", where, f.every);
  if (f.every == 0) Fail(where + ".every", "must be 1 or more");
  GetUint(v, "delay_ms", where, f.delay_ms);
  GetUint(v, "status", where, f.status, 31);
  GetUint(v, "length", where, f.length, 64);
  GetUint(v, "every_ms", where, f.every_ms);
  // Read through a local and stored only when the key is present, so that a fault without this
  // trigger stays distinguishable in the check below.
  if (v.contains("after_exchanges")) {
    std::uint64_t n = 0;
    GetUint(v, "after_exchanges", where, n);
    f.after_exchanges = n;
  }
  if (v.contains("after_ms")) {
    std::uint32_t ms = 0;
    GetUint(v, "after_ms", where, ms);
    f.after_ms = ms;
  }
  GetBool(v, "unplug", where, f.unplug);
  // A read error with neither trigger gets a threshold of zero exchanges. This has to come after
  // both keys were read.
  if (f.kind == Fault::Kind::kReadError && !f.after_exchanges && !f.after_ms) f.after_exchanges = 0;
  return f;
}

Hub ParseHub(const json& v, const std::string& where) {
  CheckKeys(v, where,
            {"path", "vendor_id", "product_id", "release", "serial", "manufacturer", "product",
             "usage_page", "usage", "interface", "bus_type", "plugged", "part_size", "latency_ms",
             "sensor", "faults"});
  Hub h;
  GetString(v, "path", where, h.path);
  if (h.path.empty()) Fail(where + ".path", "is required");
  GetUint(v, "vendor_id", where, h.vendor_id);
  GetUint(v, "product_id", where, h.product_id);
  GetUint(v, "release", where, h.release);
  GetString(v, "serial", where, h.serial);
  GetString(v, "manufacturer", where, h.manufacturer);
  GetString(v, "product", where, h.product);
  GetUint(v, "usage_page", where, h.usage_page);
  GetUint(v, "usage", where, h.usage);
  GetInt(v, "interface", where, h.interface);
  GetInt(v, "bus_type", where, h.bus_type);
  GetBool(v, "plugged", where, h.plugged);
  GetUint(v, "part_size", where, h.part_size, 58);
  // GetUint only bounds the value from above, so zero needs its own check.
  if (h.part_size == 0) Fail(where + ".part_size", "must be from 1 to 58");
  GetUint(v, "latency_ms", where, h.latency_ms);
  if (v.contains("sensor")) h.sensor = ParseSensor(v.at("sensor"), where + ".sensor");
  if (v.contains("faults")) {
    const json& fs = v.at("faults");
    if (!fs.is_array()) Fail(where + ".faults", "must be a list");
    for (std::size_t i = 0; i < fs.size(); ++i) {
      h.faults.push_back(ParseFault(fs[i], where + ".faults[" + std::to_string(i) + "]"));
    }
  }
  // Keeps the entry as normalised text: dump() drops whitespace and writes object keys in sorted
  // order. Two entries that differ only in layout or key order give the same text, while spelling
  // out a default value changes it.
  h.source = v.dump();
  return h;
}

}  // namespace

// Returns true and replaces `out`, or returns false with the reason in `error`. On failure `out`
// is untouched, on success `error` is. A document without "hubs" is valid and gives a scenario
// with no hubs.
bool ParseScenario(const std::string& json_text, Scenario& out, std::string& error) {
  try {
    const json doc = json::parse(json_text);
    CheckKeys(doc, "scenario", {"hubs"});
    Scenario sc;
    if (doc.contains("hubs")) {
      const json& hubs = doc.at("hubs");
      if (!hubs.is_array()) Fail("hubs", "must be a list");
      for (std::size_t i = 0; i < hubs.size(); ++i) {
        Hub h = ParseHub(hubs[i], "hubs[" + std::to_string(i) + "]");
        // Paths must be unique, as they identify a hub. The message names the later of the two
        // entries.
        for (const Hub& other : sc.hubs) {
          if (other.path == h.path)
            Fail("hubs[" + std::to_string(i) + "].path", "\"" + h.path + "\" given twice");
        }
        sc.hubs.push_back(std::move(h));
      }
    }
    out = std::move(sc);
    // Catching the common base class covers both BadScenario and the JSON library's own
    // exceptions, such as syntax errors, so neither reaches the caller.
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace hubsim
