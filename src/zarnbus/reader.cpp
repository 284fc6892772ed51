#include "zarnbus/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zarnbus {

support::Status Reader::UnreadByte() {
  if (pos_ == 0) return support::Error::New("Reader.UnreadByte: at beginning of string");
  // After a Seek beyond the end, stepping back lands on the last byte.
  pos_ = std::min(pos_, bytes_.size()) - 1;
  return {};
}

support::Result<std::uint8_t> Reader::ReadByte() {
  if (pos_ >= bytes_.size()) return support::ErrEof;
  return bytes_[pos_++];
}

support::Result<std::size_t> Reader::Read(std::span<std::uint8_t> buf) {
  if (pos_ >= bytes_.size()) return support::ErrEof;
  const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

support::Result<std::uint16_t> Reader::ReadUint16() {
  std::array<std::uint8_t, 2> b{};
  auto n = Read(b);
  if (!n) return n.error();
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

support::Result<std::uint32_t> Reader::ReadUint32() {
  std::array<std::uint8_t, 4> b{};
  auto n = Read(b);
  if (!n) return n.error();
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

support::Result<float> Reader::ReadFloat32() {
  auto bits = ReadUint32();
  if (!bits) return bits.error();
  return std::bit_cast<float>(*bits);
}

support::Result<std::string> Reader::ReadPString() {
  // A length byte, then that many bytes: no terminator, no character decoding.
  auto len = ReadByte();
  if (!len) return len.error();
  if (*len == 0) return std::string();
  // This fails only when no byte at all is left after the length byte.
  std::string text(*len, '\0');
  auto n = Read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!n) return n.error();
  // A cut text keeps its declared length; the missing tail stays zero bytes.
  return text;
}

support::Status Reader::CompactDictParser(const Handlers& handlers) {
  // The walk moves from entry to entry by the declared size, whatever a handler read, so
  // it remembers where each entry starts.
  std::size_t entry = pos_;
  for (;;) {
    // There is no count and no end marker: running out of bytes ends the walk, without error.
    auto tag = ReadByte();
    if (!tag) return {};
    // Tag: bits 3-7 are the key, bits 0-2 the size code; code 7 is followed by a length byte.
    const auto c = static_cast<std::uint8_t>(*tag & 7);
    const auto key = static_cast<std::uint8_t>(*tag >> 3);
    // Entry length counted from the tag byte. It is kept in a full-width integer: with c 7 and a
    // length byte of 254 or 255 the entry is 256 or 257 bytes long, and an 8-bit sum would wrap
    // to 0 or 1 and leave the walk on the same entry.
    std::size_t entryLen = 0;
    if (c == 7) {
      auto m = ReadByte();
      if (!m) return {};
      entryLen = static_cast<std::size_t>(*m) + 2;
    } else if (c == 0) {
      entryLen = 2;
    } else {
      entryLen = 2 * static_cast<std::size_t>(c) + 1;
    }
    // Keys without a handler are skipped; a handler's error ends the walk.
    auto h = handlers.find(key);
    if (h != handlers.end() && h->second) {
      support::Status err = h->second(*this);
      if (err) return err;
    }
    // Beyond the end is fine: the next tag read then ends the walk.
    entry += entryLen;
    pos_ = entry;
  }
}

}  // namespace zarnbus
