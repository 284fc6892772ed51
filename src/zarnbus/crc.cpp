/*
 * Computes the bus checksum a byte at a time through a table built at compile time, so no lookup
 * depends on start-up order.
 */
#include "zarnbus/crc.hpp"

#include <array>

namespace zarnbus {

namespace {

constexpr std::uint8_t kPolynomial = 0x2F;

constexpr std::array<std::uint8_t, 256> MakeTable() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int bit = 0; bit < 8; ++bit) {
      // Bits shifted past bit 7 stay in r but are never tested, and the final mask drops them: 1
      // reaches 0x80 after seven shifts, then 0x12F, stored as 0x2F.
      r = (r & 0x80) != 0 ? ((r << 1) ^ kPolynomial) : (r << 1);
    }
    t[i] = static_cast<std::uint8_t>(r & 0xFF);
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x2F);

}  // namespace

void Crc::UpdateOne(std::uint8_t b) { reg_ = kTable[static_cast<std::uint8_t>(reg_ ^ b)]; }

// Continues from the current register, so a frame may be fed in pieces; an empty span changes
// nothing.
void Crc::Update(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) UpdateOne(b);
}

}  // namespace zarnbus
