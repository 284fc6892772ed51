#pragma once

// The two packets of the sensor bus and their wire form.
//
// Frame layout (request and response alike):
//   byte 0      address
//   byte 1      control/status byte: bits 0-4 command or status, bit 5 length flag,
//               bits 6-7 sequence number
//   byte 2      n, the number of data bytes (only when there is data)
//   n bytes     data
//   last byte   CRC-8 over every byte before it
// docs/sensor-bus.md has the full description.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "zarnbus/definitions.hpp"

namespace zarnbus {

using Bytes = std::vector<std::uint8_t>;
// When a packet was handed to the device or decoded from it.
using TimePoint = std::chrono::system_clock::time_point;

// A request.
struct ZarnTxPkg {
  std::uint8_t Addr = 0;  // device address (the session uses 1)
  std::uint8_t Cmd = 0;   // command code
  Bytes Data;             // request data; at most 255 bytes, as its length travels in one byte
  std::uint8_t Seq = 0;   // sequence number 0 to 3, set by the session
  std::uint8_t crc = 0;   // CRC byte computed by the last Pack(); 0 before the first
  TimePoint Ts{};         // set by the transport when it has handed the request to the device

  // The request frame as new bytes; stores the CRC byte in `crc`. Cannot fail. Data longer than
  // 255 bytes cannot be framed: only the low 8 bits of its length are written.
  Bytes Pack();
  // "cmd: 1 (Discover), seq: 1, len: 0, data: [], crc: 0"; prefixed by "addr: N, " when the
  // address is not 1.
  std::string String() const;
};

// A response.
struct ZarnRxPkg {
  std::uint8_t Addr = 0;   // device address, first frame byte
  ZarnBusStatus Status;    // low five bits of the second frame byte
  Bytes Data;              // the frame's data bytes
  std::uint8_t Seq = 0;    // bits 6 and 7 of the second frame byte
  std::uint8_t crc = 0;    // the CRC byte received; 0 when the buffer ended before it
  TimePoint Ts{};          // when the transport decoded the response

  bool IsOk() const { return Status.IsOk(); }
  bool NotReady() const { return Status.NotReady(); }
  // ErrCommand, ErrPackage or ErrCrc for status codes 13, 14, 15; otherwise no error.
  support::Error Error() const { return Status.Error(); }
  // "status: 1 (Ok (Por)), seq: 1, len: 0, data: [], crc: 103"; prefixed by "addr: N, " when
  // the address is not 1.
  std::string String() const;
};

// A response packet together with an error. Both may be present at once: a response whose
// checksum does not match comes with ErrCrc, and the session hands back a response with
// ErrSequenceNumber.
struct RxPkgResult {
  std::optional<ZarnRxPkg> Pkg;
  support::Error Err;
};

// Decodes a response from the start of `buf`, which may go on behind the frame (a whole HID
// input report). Returns:
//   - no packet and ErrPackage when the buffer is shorter than 2 bytes, or a length byte is
//     needed but missing, or the length byte announces more data than the buffer holds;
//   - the packet and ErrCrc when the checksum does not match (a CRC byte beyond the buffer
//     counts as 0);
//   - the packet and no error otherwise.
// A buffer of 4 or more bytes is always read with a length byte, whatever bit 5 says.
RxPkgResult RxPkgFromData(std::span<const std::uint8_t> buf);

}  // namespace zarnbus
