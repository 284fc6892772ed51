#pragma once

// The records that the bus commands return. Each belongs to the caller once returned. The JSON
// key of each field is noted next to it; the program does not serialise these records itself.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace zarnbus {

// The only capability class this program understands is 2; any other fails identification.
inline constexpr support::Sentinel ErrUnknownCapabilityClass{"unknown capability class"};

// Reply of command 1 (Discover).
struct Discover {
  std::uint8_t Version = 0;  // version: protocol version spoken by the device
  std::uint32_t Serial = 0;  // serial: all 32 bits as sent
  std::uint8_t Class = 0;    // class: capability class number
};

// Value of the description's dictionary entry with key 1. Note the field order on the wire:
// the software number comes first here, unlike in Description.
struct DescriptionBootloader {
  std::uint16_t SwNumber = 0;  // sw_number
  std::uint16_t SwMinor = 0;   // sw_minor
  std::uint16_t SwMajor = 0;   // sw_major
  std::string Desc;            // desc
};

// A value of the description's dictionary; more record kinds may join the variant.
using DescriptionDictValue = std::variant<DescriptionBootloader>;

// Reply of command 4 (Description).
struct Description {
  std::uint16_t SwMinor = 0;      // sw_minor
  std::uint16_t SwMajor = 0;      // sw_major
  std::uint16_t PrintNumber = 0;  // print_number
  std::uint16_t SwNumber = 0;     // sw_number
  std::uint8_t HwConfig = 0;      // hw_config
  std::uint16_t ProdData = 0;     // prod_data
  std::string SwDesc;             // sw_desc
  // dict (left out when empty): the only key stored is "bootloader".
  std::map<std::string, DescriptionDictValue> Dict;
};

// The display accuracy byte of a channel: bits 0-2 digits, bits 3-4 mode.
struct DisplayAccuracy {
  std::uint8_t Digits = 0;  // digits: 0 to 7
  std::uint8_t Mode = 0;    // mode: 1 fixed-point, 2 exponent, 0 and 3 general
  std::string Fmt;          // fmt (left out when empty): printf-style format of one value

  // Decodes the first byte of `bytes` into Digits, Mode and Fmt and returns 1. With no bytes it
  // fails with "DisplayAccuracy: Unpack: to bew bytes" and leaves the record unchanged.
  support::Result<std::size_t> Unpack(const std::vector<std::uint8_t>& bytes);
  // The one-byte encoding of Digits and Mode.
  std::uint8_t Pack() const;
};

struct CapabilitiesClass2Channel {
  std::string Symbol;               // symbol
  std::string Name;                 // name
  std::string Unit;                 // unit
  zarnbus::DisplayAccuracy DisplayAccuracy;  // display_accuracy
};

// The capabilities record of class 2: a sensor with measurement channels.
struct CapabilitiesClass2 {
  std::uint8_t Version = 0;           // version
  std::uint8_t Extension = 0;         // extension: extension class offered, 0 for none
  std::uint8_t NumberOfChannels = 0;  // number_of_channels
  std::uint16_t LeadTime = 0;         // lead_time
  std::uint16_t ConversionTime = 0;   // conversion_time, milliseconds
  std::uint16_t PauseTime = 0;        // pause_time, milliseconds
  float IdleCurrent = 0;              // idle_current
  float CycleCurrentWarm = 0;         // cycle_current_warm
  float CycleCurrentCold = 0;         // cycle_current_cold
  std::string Name;                   // name
  // channels: one entry per index 0 to NumberOfChannels - 1 (0-based).
  std::map<std::uint8_t, CapabilitiesClass2Channel> Channels;
};

// The extension record of extension class 1.
struct CapabilitiesClassExtension1 {
  std::uint8_t Version = 0;  // version
  float SampleRate = 0;      // sample_rate
};

struct CapabilitiesClassExtension {
  std::uint8_t Class = 0;  // class
  // value: the extension record; empty for an extension class this program does not know.
  std::variant<std::monostate, CapabilitiesClassExtension1> Value;
};

struct CapabilitiesClass {
  std::vector<std::uint8_t> Hash;  // hash: 4 bytes, or empty when the device sent fewer
  std::uint8_t Class = 0;          // class
  // value: the class record; empty for a class this program does not know.
  std::variant<std::monostate, CapabilitiesClass2> Value;
  // ext_class (left out when absent): filled in by the device model when the device offers one.
  std::optional<CapabilitiesClassExtension> ExtClass;
};

// Reply of command 9 (ReadCurrentData).
struct ReadCurrentData {
  std::uint8_t Counter = 0;  // counter: low four bits of the first byte
  std::uint8_t Flags = 0;    // flags: high four bits of the first byte
  std::vector<float> Value;  // value: one per channel, channel 0 first

  // The flags as four binary digits and their names, for instance
  // "0011 (ConversionActive|WarningError)", or "0000" when no flag is set.
  std::string FlagsStr() const;
};

}  // namespace zarnbus
