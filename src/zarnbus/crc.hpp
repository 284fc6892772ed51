#pragma once

// The bus checksum: CRC-8 with polynomial 0x2F, initial value 0xFF, no reflection, final XOR
// 0xFF (check value 0xDF over "123456789"). Running the register over a whole frame including
// its CRC byte leaves the residue 0x42, so Finalize() then gives 0xBD.

#include <cstdint>
#include <span>

namespace zarnbus {

class Crc {
 public:
  // Finalize() of a register that has run over a frame with a correct CRC byte.
  static constexpr std::uint8_t kGoodFinal = 0xBD;

  void Init() { reg_ = 0xFF; }
  void UpdateOne(std::uint8_t b);
  void Update(std::span<const std::uint8_t> bytes);
  // The register XOR 0xFF; the register itself is left unchanged.
  std::uint8_t Finalize() const { return static_cast<std::uint8_t>(reg_ ^ 0xFF); }

 private:
  std::uint8_t reg_ = 0xFF;
};

}  // namespace zarnbus
