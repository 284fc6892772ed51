#pragma once

// Builders for the payloads of the identification and capabilities commands, so tests state
// only what they are about.

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_bus.hpp"

namespace zarnbus::testing {

inline void Put16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

inline void PutFloat(Bytes& out, float f) {
  auto bits = std::bit_cast<std::uint32_t>(f);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

inline void PutText(Bytes& out, const std::string& s) {
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// One part of a multi-part answer that holds all of `payload`.
inline Bytes Whole(const Bytes& payload) {
  Bytes out;
  Put16(out, static_cast<unsigned>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes DiscoverReply(std::uint8_t version, std::uint32_t serial, std::uint8_t cls) {
  Bytes out{version};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
  out.push_back(cls);
  return out;
}

// A description payload: skipped byte, versions, hw config, prod data, text, then `dict`.
inline Bytes DescriptionPayload(const std::string& text, const Bytes& dict = {}) {
  Bytes out{0xEE};
  Put16(out, 3);       // SwMinor
  Put16(out, 1);       // SwMajor
  Put16(out, 0x0102);  // PrintNumber
  Put16(out, 0x0304);  // SwNumber
  out.push_back(0x05);  // HwConfig
  Put16(out, 0x0607);  // ProdData
  PutText(out, text);
  out.insert(out.end(), dict.begin(), dict.end());
  return out;
}

struct ChannelDef {
  std::string symbol, name, unit;
  std::uint8_t accuracy;
};

inline Bytes Class2Payload(std::uint8_t extension, std::uint16_t conversion, std::uint16_t pause,
                           const std::string& name, const std::vector<ChannelDef>& channels) {
  Bytes out{0x01, extension, static_cast<std::uint8_t>(channels.size())};
  Put16(out, 7);  // LeadTime
  Put16(out, conversion);
  Put16(out, pause);
  PutFloat(out, 0.5f);
  PutFloat(out, 1.5f);
  PutFloat(out, 2.5f);
  PutText(out, name);
  for (const auto& c : channels) PutText(out, c.symbol);
  for (const auto& c : channels) PutText(out, c.name);
  for (const auto& c : channels) PutText(out, c.unit);
  for (const auto& c : channels) out.push_back(c.accuracy);
  return out;
}

}  // namespace zarnbus::testing
