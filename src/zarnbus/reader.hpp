#pragma once

// Reads the fields of a response payload front to back: little-endian numbers, floats,
// length-prefixed texts and the compact dictionary.
//
// The only error is end of data, support::ErrEof ("EOF"), and only when nothing at all is left
// at the start of a read. A number or text cut short is completed with zero bytes and reported
// as a success: devices rely on it.
//
// A Reader views bytes it does not own; they must outlive it. It belongs to the one call that
// made it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "support/error.hpp"

namespace zarnbus {

class Reader {
 public:
  // A dictionary handler gets the reader positioned at the entry's first value byte.
  using Handler = std::function<support::Status(Reader&)>;
  using Handlers = std::map<std::uint8_t, Handler>;

  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Position of the next byte to read; may lie beyond the end after a Seek.
  std::size_t Pos() const { return pos_; }
  // Bytes left to read.
  std::size_t Len() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }
  // Size of the whole payload.
  std::size_t Size() const { return bytes_.size(); }
  // Moves to `pos`; positions beyond the end are allowed and read as end of data.
  void Seek(std::size_t pos) { pos_ = pos; }
  void Reset() { pos_ = 0; }
  // Steps back one byte; fails with "Reader.UnreadByte: at beginning of string" at position 0.
  support::Status UnreadByte();

  // The next byte, or ErrEof at the end.
  support::Result<std::uint8_t> ReadByte();
  // The same as ReadByte.
  support::Result<std::uint8_t> ReadUint8() { return ReadByte(); }
  // Copies as many bytes as `buf` and the rest of the payload both hold and returns the count;
  // ErrEof only when nothing is left.
  support::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Little-endian numbers; missing high-order bytes count as zero.
  support::Result<std::uint16_t> ReadUint16();
  support::Result<std::uint32_t> ReadUint32();
  // The bits ReadUint32 reads, as an IEEE 754 single.
  support::Result<float> ReadFloat32();
  // One length byte n, then n bytes of text taken as they are. A text cut short still has n
  // bytes, its tail zero bytes.
  support::Result<std::string> ReadPString();

  // Walks compact dictionary entries from the position to the end of the payload, calling the
  // handler of each entry's key. Each entry is a tag byte (key in bits 3-7, size code c in bits
  // 0-2), a length byte m when c is 7, then the value: 1 byte for c 0, 2*c bytes for c 1 to 6, m
  // bytes for c 7. After each entry the reader moves to the next by the declared size, whatever
  // the handler read. The end of data ends the walk without error; the first handler error ends
  // it and is returned.
  support::Status CompactDictParser(const Handlers& handlers);

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

inline Reader NewReader(std::span<const std::uint8_t> bytes) { return Reader(bytes); }

}  // namespace zarnbus
