#pragma once

// Sensor-bus constants: the status codes of a response with their texts and errors, the shared
// protocol errors, and the command codes with their names.

#include <cstdint>
#include <string_view>

#include "support/error.hpp"

namespace zarnbus {

// Shared protocol errors. Each exists once for the whole program and is recognised by identity
// (`err.Is(ErrCrc)`), also through wrapping.
inline constexpr support::Sentinel ErrCommand{"command error"};
inline constexpr support::Sentinel ErrPackage{"package error"};
inline constexpr support::Sentinel ErrCrc{"CRC error"};
inline constexpr support::Sentinel ErrSequenceNumber{"sequence number error"};

// Status codes: the low four bits of a response's status byte.
inline constexpr std::uint8_t kStatusOk = 0;
inline constexpr std::uint8_t kStatusOkPor = 1;
inline constexpr std::uint8_t kStatusOkWe = 2;
inline constexpr std::uint8_t kStatusNotReady = 5;
inline constexpr std::uint8_t kStatusCmdError = 13;
inline constexpr std::uint8_t kStatusPkgError = 14;
inline constexpr std::uint8_t kStatusCrcError = 15;

// A response's status: the low five bits of the second frame byte. Only the low four bits are a
// status code; bit 4 is kept so that the debug text shows the full value, but every judgement
// below masks it away first.
class ZarnBusStatus {
 public:
  constexpr ZarnBusStatus() = default;
  constexpr ZarnBusStatus(std::uint8_t value) : value_(value) {}  // NOLINT: a plain byte value

  // The full value as received (up to five bits).
  constexpr std::uint8_t Value() const { return value_; }
  // The status code, 0 to 15.
  constexpr std::uint8_t Code() const { return static_cast<std::uint8_t>(value_ & 0x0F); }

  // Codes 0 to 2.
  constexpr bool IsOk() const { return Code() <= kStatusOkWe; }
  // Code 5.
  constexpr bool NotReady() const { return Code() == kStatusNotReady; }
  // "Ok", "Ok (Por)", "Ok (We)", "Not ready", "Cmd error", "Pkg error", "CRC error", or an
  // empty text for a code without a name.
  std::string_view String() const;
  // ErrCommand, ErrPackage or ErrCrc for codes 13, 14, 15; no error for every other code.
  support::Error Error() const;

  friend constexpr bool operator==(ZarnBusStatus a, ZarnBusStatus b) = default;

 private:
  std::uint8_t value_ = 0;
};

// Command codes. The gateway itself sends Discover, Description, Capabilities, ReadCurrentData
// and Trigger; the other names serve the debug text of a request.
inline constexpr std::uint8_t kCmdDiscover = 1;
inline constexpr std::uint8_t kCmdAssignAddress = 2;
inline constexpr std::uint8_t kCmdStatus = 3;
inline constexpr std::uint8_t kCmdDescription = 4;
inline constexpr std::uint8_t kCmdCapabilities = 5;
inline constexpr std::uint8_t kCmdVersion = 6;
inline constexpr std::uint8_t kCmdReset = 7;
inline constexpr std::uint8_t kCmdSettings = 8;
inline constexpr std::uint8_t kCmdReadCurrentData = 9;
inline constexpr std::uint8_t kCmdReadNewData = 10;
inline constexpr std::uint8_t kCmdReadLastData = 11;
inline constexpr std::uint8_t kCmdTrigger = 12;
inline constexpr std::uint8_t kCmdBootloader = 13;
inline constexpr std::uint8_t kCmdUserConfig = 17;

// The name of command `code` ("Discover", "ReadCurrentData", ...), or an empty text for a code
// without a name. The table is constant, so any thread may call this.
std::string_view zarnBusCmdString(std::uint8_t code);

}  // namespace zarnbus
