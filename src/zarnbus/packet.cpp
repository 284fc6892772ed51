#include "zarnbus/packet.hpp"

#include <fmt/format.h>

#include "zarnbus/crc.hpp"

namespace zarnbus {

namespace {

constexpr std::uint8_t kLengthFlag = 0x20;

// Data bytes in decimal between brackets: [1 2 3], or [] when empty.
std::string DataText(const Bytes& data) { return fmt::format("[{}]", fmt::join(data, " ")); }

}  // namespace

Bytes ZarnTxPkg::Pack() {
  Bytes out;
  out.reserve(Data.size() + 4);
  out.push_back(Addr);
  // The shift happens within the byte, so only the two low bits of Seq survive. Cmd is ORed in
  // as it is: all command codes are below 32.
  auto control = static_cast<std::uint8_t>(Cmd | static_cast<std::uint8_t>(Seq << 6));
  out.push_back(control);
  if (!Data.empty()) {
    out[1] = static_cast<std::uint8_t>(out[1] | kLengthFlag);
    out.push_back(static_cast<std::uint8_t>(Data.size() & 0xFF));
    out.insert(out.end(), Data.begin(), Data.end());
  }
  Crc c;
  c.Init();
  c.Update(out);
  crc = c.Finalize();
  out.push_back(crc);
  return out;
}

std::string ZarnTxPkg::String() const {
  std::string rest = fmt::format("cmd: {} ({}), seq: {}, len: {}, data: {}, crc: {}", Cmd,
                                 zarnBusCmdString(Cmd), Seq, Data.size(), DataText(Data), crc);
  if (Addr == 1) return rest;
  return fmt::format("addr: {}, {}", Addr, rest);
}

std::string ZarnRxPkg::String() const {
  std::string rest =
      fmt::format("status: {} ({}), seq: {}, len: {}, data: {}, crc: {}", Status.Value(),
                  Status.String(), Seq, Data.size(), DataText(Data), crc);
  if (Addr == 1) return rest;
  return fmt::format("addr: {}, {}", Addr, rest);
}

RxPkgResult RxPkgFromData(std::span<const std::uint8_t> buf) {
  const std::size_t len = buf.size();
  // Without the address and status bytes there is no packet.
  if (len < 2) return {std::nullopt, ErrPackage};
  // The checksum covers every byte before the CRC byte, starting with these two.
  Crc c;
  c.Init();
  c.UpdateOne(buf[0]);
  c.UpdateOne(buf[1]);
  // The status keeps bits 0-4 (bit 5 is the length flag); bits 6-7 are the sequence number.
  ZarnRxPkg pkg;
  pkg.Addr = buf[0];
  pkg.Status = ZarnBusStatus(static_cast<std::uint8_t>(buf[1] & 0x1F));
  pkg.Seq = static_cast<std::uint8_t>(buf[1] >> 6);
  // An input report is longer than the frame and its tail is not ours to judge, so from 4 bytes
  // on the third byte is always taken as the length byte.
  const bool hasLength = (buf[1] & kLengthFlag) != 0 || len >= 4;
  if (!hasLength) {
    // A frame without data: the CRC is the third byte if there is one, otherwise 0.
    if (len == 3) pkg.crc = buf[2];
  } else {
    // The length byte must be there, and the buffer must hold all the data it announces.
    if (len == 2) return {std::nullopt, ErrPackage};
    const std::size_t n = buf[2];
    c.UpdateOne(buf[2]);
    if (len < n + 3) return {std::nullopt, ErrPackage};
    pkg.Data.assign(buf.begin() + 3, buf.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    c.Update(pkg.Data);
    // A CRC byte beyond the end of the buffer counts as 0.
    if (len >= n + 4) pkg.crc = buf[n + 3];
  }
  // With the CRC byte taken in too, an intact frame ends on kGoodFinal. A mismatch still returns
  // the packet along with ErrCrc, because the HID link passes such a packet on as a response.
  c.UpdateOne(pkg.crc);
  if (c.Finalize() == Crc::kGoodFinal) return {std::move(pkg), {}};
  return {std::move(pkg), ErrCrc};
}

}  // namespace zarnbus
