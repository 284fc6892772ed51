/*
 * Splits and checks request frames and builds response reports. Both directions use one checksum,
 * taken over all frame bytes before it; in a request its position depends on whether the control
 * byte announces a length field.
 */
#include "frame.hpp"

namespace hubsim {

std::uint8_t Crc8(const std::uint8_t* data, std::size_t n) {
  std::uint8_t reg = 0xFF;
  for (std::size_t i = 0; i < n; ++i) {
    reg = static_cast<std::uint8_t>(reg ^ data[i]);
    for (int bit = 0; bit < 8; ++bit) {
      const bool top = (reg & 0x80) != 0;
      reg = static_cast<std::uint8_t>(reg << 1);
      if (top) reg = static_cast<std::uint8_t>(reg ^ 0x2F);
    }
  }
  return static_cast<std::uint8_t>(reg ^ 0xFF);
}

Decoded DecodeRequest(const std::uint8_t* bytes, std::size_t n) {
  Decoded out;
  if (n < 2) return out;
  out.header = true;
  out.request.addr = bytes[0];
  out.request.cmd = static_cast<std::uint8_t>(bytes[1] & 0x1F);
  out.request.seq = static_cast<std::uint8_t>(bytes[1] >> 6);
  std::size_t crc_at = 2;
  if ((bytes[1] & 0x20) != 0) {
    if (n < 3) return out;
    const std::size_t len = bytes[2];
    // The four are address, control, length and CRC: two data bytes need at least six in all.
    if (n < 4 + len) return out;
    out.request.data.assign(bytes + 3, bytes + 3 + len);
    crc_at = 3 + len;
  } else if (n < 3) {
    return out;
  }
  out.result = Crc8(bytes, crc_at) == bytes[crc_at] ? DecodeResult::kOk : DecodeResult::kBadCrc;
  return out;
}

std::vector<std::uint8_t> EncodeResponse(const Response& r) {
  std::vector<std::uint8_t> report(kReportSize, 0);
  const std::size_t len = r.data.size() < kMaxFrameData ? r.data.size() : kMaxFrameData;
  report[0] = r.addr;
  // Sequence 2 with status 0 and some data gives 0x80 | 0x20 = 0xA0.
  report[1] =
      static_cast<std::uint8_t>((r.status & 0x1F) | ((r.seq & 3) << 6) | (len > 0 ? 0x20 : 0));
  report[2] = static_cast<std::uint8_t>(len);
  for (std::size_t i = 0; i < len; ++i) report[3 + i] = r.data[i];
  // Without data the CRC sits at index 3, behind the zero length.
  report[3 + len] = Crc8(report.data(), 3 + len);
  return report;
}

}  // namespace hubsim
