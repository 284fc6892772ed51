#pragma once

// Wire frames of the sensor bus as the simulated hub sees them: it decodes request frames that
// the host writes and encodes response frames into 64-byte input reports.
//
// Deliberately written apart from the program's own protocol code, so that a fault there cannot
// hide itself by being mirrored here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace hubsim {

// CRC-8 with polynomial 0x2F, initial value 0xFF, final XOR 0xFF, computed bit by bit.
std::uint8_t Crc8(const std::uint8_t* data, std::size_t n);

inline constexpr std::size_t kReportSize = 64;
// Data bytes that fit into one report: address, status, length and CRC take the other four.
inline constexpr std::size_t kMaxFrameData = kReportSize - 4;

struct Request {
  std::uint8_t addr = 0;
  std::uint8_t cmd = 0;  // low five bits of the control byte
  std::uint8_t seq = 0;
  std::vector<std::uint8_t> data;
};

enum class DecodeResult { kOk, kMalformed, kBadCrc };

struct Decoded {
  DecodeResult result = DecodeResult::kMalformed;
  bool header = false;  // address and control byte were there
  Request request;  // filled as far as the bytes allowed (addr and seq whenever 2 bytes came)
};

// Decodes the request frame at the start of `bytes`; bytes after its CRC are ignored.
Decoded DecodeRequest(const std::uint8_t* bytes, std::size_t n);

struct Response {
  std::uint8_t addr = 1;
  std::uint8_t status = 0;  // five bits
  std::uint8_t seq = 0;
  std::vector<std::uint8_t> data;  // at most kMaxFrameData bytes
};

// Encodes a response into a full input report, zero-padded to 64 bytes. A frame always carries
// its length byte (0 for no data), since a host reads a 4-byte or longer report as having one.
std::vector<std::uint8_t> EncodeResponse(const Response& r);

}  // namespace hubsim
