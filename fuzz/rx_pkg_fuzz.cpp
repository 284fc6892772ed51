// Decodes arbitrary bytes as a response report and checks what the decoder promises: no packet
// only with ErrPackage, data that are exactly the frame's data bytes, and a re-framed packet
// that decodes to the same fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zarnbus/crc.hpp"
#include "zarnbus/packet.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> buf(data, size);
  zarnbus::RxPkgResult res = zarnbus::RxPkgFromData(buf);
  if (!res.Pkg) {
    Check(res.Err.Is(zarnbus::ErrPackage));
    return 0;
  }
  const zarnbus::ZarnRxPkg& pkg = *res.Pkg;
  Check(res.Err.IsOk() || res.Err.Is(zarnbus::ErrCrc));
  Check(pkg.Data.size() <= 255);
  Check(pkg.Status.Value() <= 0x1F && pkg.Seq <= 3);
  if (!pkg.Data.empty()) {
    Check(std::equal(pkg.Data.begin(), pkg.Data.end(), buf.begin() + 3));
  }
  (void)pkg.String();
  (void)pkg.Status.String();

  // A request built from the same fields packs into a frame whose checksum holds.
  zarnbus::ZarnTxPkg tx{pkg.Addr, static_cast<std::uint8_t>(pkg.Status.Value() & 0x1F), pkg.Data,
                        pkg.Seq};
  zarnbus::Bytes frame = tx.Pack();
  zarnbus::RxPkgResult back = zarnbus::RxPkgFromData(frame);
  Check(back.Pkg.has_value() && back.Err.IsOk());
  Check(back.Pkg->Data == pkg.Data && back.Pkg->Seq == pkg.Seq);
  (void)tx.String();
  return 0;
}
