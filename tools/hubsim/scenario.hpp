#pragma once

// The scenario: which simulated hubs exist, what sensor answers behind each, and which faults
// each hub shows. Read from JSON; docs/hubsim.md describes the format.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hubsim {

struct ValueSource {
  enum class Kind { kConstant, kRamp, kSine, kRandom, kNan };
  Kind kind = Kind::kConstant;
  double value = 0;      // constant
  double start = 0;      // ramp: start + step * n, n = number of the conversion from 0
  double step = 1;
  double offset = 0;     // sine: offset + amplitude * sin(2 pi t / period), t since plug-in
  double amplitude = 1;
  double period_s = 60;
  std::uint64_t seed = 1;  // random: uniform in [min, max), same sequence for the same seed
  double min = 0;
  double max = 1;
};

struct Channel {
  std::string symbol;
  std::string name;
  std::string unit;
  std::uint8_t display = 0;  // display accuracy byte: digits in bits 0-2, mode in bits 3-4
  ValueSource source;
};

struct Bootloader {
  std::uint16_t sw_number = 0;
  std::uint16_t sw_minor = 0;
  std::uint16_t sw_major = 0;
  std::string desc;
};

struct Sensor {
  std::uint8_t address = 1;
  std::uint8_t protocol_version = 1;
  std::uint32_t serial = 0;
  std::uint8_t cls = 2;  // capability class number that Discover reports
  // Description.
  std::uint16_t sw_minor = 0;
  std::uint16_t sw_major = 1;
  std::uint16_t print_number = 0;
  std::uint16_t sw_number = 0;
  std::uint8_t hw_config = 0;
  std::uint16_t prod_data = 0;
  std::string sw_desc;
  std::optional<Bootloader> bootloader;
  // Capabilities.
  std::vector<std::uint8_t> hash{0x12, 0x34, 0x56, 0x78};
  std::uint8_t class_version = 1;
  std::uint16_t lead_time = 0;
  std::uint16_t conversion_time_ms = 0;
  std::uint16_t pause_time_ms = 0;
  float idle_current = 0;
  float cycle_current_warm = 0;
  float cycle_current_cold = 0;
  std::string name;
  std::uint8_t extension_class = 0;  // 0: no extension offered
  std::uint8_t extension_version = 1;
  float sample_rate = 0;
  std::uint8_t flags = 0;  // flag bits always set in readings (bit 1: WarningError)
  std::vector<Channel> channels;
};

struct Fault {
  enum class Kind {
    kNoAnswer,      // the request is swallowed
    kDelay,         // the answer comes `delay_ms` late
    kBadCrc,        // the answer's CRC byte is inverted
    kWrongSeq,      // the answer carries the next sequence number
    kStatus,        // the answer carries status `status`
    kShortFrame,    // the report is cut to `length` bytes
    kLongFrame,     // the answer's length byte runs past the report
    kUnsolicited,   // extra reports: every `every_ms`, or after each matching answer
    kOpenFails,     // hid_open_path fails
    kReadError,     // reads fail after `after_exchanges` answers or `after_ms` after the open
  };
  Kind kind = Kind::kNoAnswer;
  int cmd = -1;              // only requests with this command code match; -1: all
  std::uint64_t after = 0;   // the first `after` matching requests (or opens) are spared
  std::uint64_t count = UINT64_MAX;  // at most this many are hit
  std::uint64_t every = 1;           // of the others, only every `every`-th matching one is hit
  std::uint32_t delay_ms = 0;
  std::uint8_t status = 0;
  std::size_t length = 1;
  std::uint32_t every_ms = 0;
  std::optional<std::uint64_t> after_exchanges;
  std::optional<std::uint32_t> after_ms;
  bool unplug = true;        // read error: the hub also leaves the enumeration
};

struct Hub {
  std::string path;
  std::uint16_t vendor_id = 0x0483;
  std::uint16_t product_id = 0xA364;
  std::uint16_t release = 0x0100;
  std::string serial;
  std::string manufacturer = "Zarn Sensors";
  std::string product = "Tk9";
  std::uint16_t usage_page = 0xFF00;
  std::uint16_t usage = 1;
  int interface = 0;
  int bus_type = 1;
  bool plugged = true;
  std::size_t part_size = 58;   // payload bytes per part of a multi-part read (1 to 58)
  std::uint32_t latency_ms = 0;  // time from a request to its answer
  Sensor sensor;
  std::vector<Fault> faults;
  std::string source;  // the hub's JSON text as read; a change means unplug and plug in anew
};

struct Scenario {
  std::vector<Hub> hubs;
};

// Parses a scenario; on failure returns false and a message in `error`.
bool ParseScenario(const std::string& json_text, Scenario& out, std::string& error);

}  // namespace hubsim
