#include "zarnbus/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_bus.hpp"

namespace zarnbus {
namespace {

using testing::B;

TEST(Reader, Numbers) {
  struct Row {
    const char* name;
    Bytes in;
    bool eof16;
    std::uint16_t u16;
    bool eof32;
    std::uint32_t u32;
  };
  const Row rows[] = {
      {"empty", {}, true, 0, true, 0},
      {"one byte", B({0x7F}), false, 0x7F, false, 0x7F},
      {"two bytes", B({0x34, 0x12}), false, 0x1234, false, 0x1234},
      {"four bytes", B({0x78, 0x56, 0x34, 0x12}), false, 0x5678, false, 0x12345678},
      {"longer", B({1, 2, 3, 4, 5}), false, 0x0201, false, 0x04030201},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reader r16(row.in);
    auto v16 = r16.ReadUint16();
    EXPECT_EQ(!v16.ok(), row.eof16);
    if (v16.ok()) {
      EXPECT_EQ(*v16, row.u16);
    } else {
      EXPECT_TRUE(v16.error().Is(support::ErrEof));
      EXPECT_EQ(v16.error().Text(), "EOF");
    }
    EXPECT_LE(r16.Pos(), row.in.size());

    Reader r32(row.in);
    auto v32 = r32.ReadUint32();
    EXPECT_EQ(!v32.ok(), row.eof32);
    if (v32.ok()) {
      EXPECT_EQ(*v32, row.u32);
    }
    EXPECT_EQ(r32.Pos(), std::min<std::size_t>(4, row.in.size()));
  }
}

TEST(Reader, FloatByteAndRead) {
  const Bytes one = B({0x00, 0x00, 0x80, 0x3F});
  Reader r(one);
  auto f = r.ReadFloat32();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, 1.0f);
  EXPECT_TRUE(r.ReadFloat32().error().Is(support::ErrEof));
  EXPECT_TRUE(r.ReadByte().error().Is(support::ErrEof));

  const Bytes three = B({1, 2, 3});
  Reader rr(three);
  std::uint8_t buf[5] = {9, 9, 9, 9, 9};
  auto n = rr.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);  // fewer than asked is no error
  EXPECT_EQ(buf[3], 9);
  EXPECT_TRUE(rr.Read(buf).error().Is(support::ErrEof));
  EXPECT_TRUE(rr.UnreadByte().IsOk());
  EXPECT_EQ(*rr.ReadUint8(), 3);
  rr.Reset();
  EXPECT_EQ(rr.Len(), 3u);
  EXPECT_EQ(rr.UnreadByte().Text(), "Reader.UnreadByte: at beginning of string");
}

TEST(Reader, PString) {
  struct Row {
    const char* name;
    Bytes in;
    bool eof;
    std::string text;
  };
  const Row rows[] = {
      {"abc", B({3, 'a', 'b', 'c', 'x'}), false, "abc"},
      {"empty text", B({0}), false, ""},
      {"cut short", B({5, 'a', 'b'}), false, std::string("ab\0\0\0", 5)},
      {"length only", B({5}), true, ""},
      {"nothing", {}, true, ""},
      {"raw bytes kept", B({2, 0xFF, 0x00}), false, std::string("\xFF\0", 2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reader r(row.in);
    auto s = r.ReadPString();
    if (row.eof) {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().Is(support::ErrEof));
    } else {
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(*s, row.text);
    }
  }
}

// Records which key was called at which position and what the handler saw first.
struct Calls {
  std::vector<std::size_t> positions;
  std::vector<std::uint8_t> firsts;
  Reader::Handler Record(bool readFirst = true) {
    return [this, readFirst](Reader& r) -> support::Status {
      positions.push_back(r.Pos());
      if (readFirst) {
        auto b = r.ReadByte();
        if (!b) return b.error();
        firsts.push_back(*b);
      }
      return {};
    };
  }
};

TEST(CompactDictParser, WalksEntriesBySizeCode) {
  // key 2 c 0; key 1 c 3 (6 value bytes); key 1 c 7 m 2.
  const Bytes dict = B({0x10, 0xAA, 0x0B, 1, 2, 3, 4, 5, 6, 0x0F, 0x02, 0x55, 0x66});
  Calls calls;
  Reader r(dict);
  EXPECT_TRUE(r.CompactDictParser({{1, calls.Record()}}).IsOk());
  EXPECT_EQ(calls.positions, (std::vector<std::size_t>{3, 11}));
  EXPECT_EQ(calls.firsts, B({0x01, 0x55}));

  // A handler that reads nothing still lets the walk reach the next entry.
  Calls lazy;
  Reader r2(dict);
  EXPECT_TRUE(r2.CompactDictParser({{1, lazy.Record(false)}, {2, lazy.Record(false)}}).IsOk());
  EXPECT_EQ(lazy.positions, (std::vector<std::size_t>{1, 3, 11}));
}

TEST(CompactDictParser, StartsAtReaderPosition) {
  const Bytes data = B({0xFF, 0x08, 0x42});
  Reader r(data);
  ASSERT_TRUE(r.ReadByte().ok());
  Calls calls;
  EXPECT_TRUE(r.CompactDictParser({{1, calls.Record()}}).IsOk());
  EXPECT_EQ(calls.firsts, B({0x42}));
}

TEST(CompactDictParser, EndsQuietlyAndPassesHandlerErrors) {
  Calls calls;
  Reader empty(Bytes{});
  EXPECT_TRUE(empty.CompactDictParser({{1, calls.Record()}}).IsOk());
  EXPECT_TRUE(calls.positions.empty());

  // No handler, 12 bytes declared, 3 present: the walk ends without error.
  const Bytes shortEntry = B({0x16, 1, 2, 3});
  Reader r(shortEntry);
  EXPECT_TRUE(r.CompactDictParser({}).IsOk());

  // Size code 7 without its length byte also ends the walk.
  const Bytes noLength = B({0x0F});
  Reader r2(noLength);
  EXPECT_TRUE(r2.CompactDictParser({{1, calls.Record()}}).IsOk());
  EXPECT_TRUE(calls.positions.empty());

  // A handler reading past the end of the payload fails the walk with EOF; an own error
  // stops it at once.
  const Bytes twoEntries = B({0x08, 0x01, 0x08, 0x02});
  Reader r3(twoEntries);
  support::Error own = support::Error::New("bad entry");
  int called = 0;
  support::Status err = r3.CompactDictParser({{1, [&](Reader&) {
                                                 ++called;
                                                 return own;
                                               }}});
  EXPECT_TRUE(err.Same(own));
  EXPECT_EQ(called, 1);

  const Bytes lastTooShort = B({0x08, 0x01});
  Reader r4(lastTooShort);
  err = r4.CompactDictParser({{1, [](Reader& rd) { return rd.ReadUint16().error(); }}});
  EXPECT_TRUE(err.IsOk()) << "one byte present reads as a short number";
  Reader r5(lastTooShort);
  err = r5.CompactDictParser({{1, [](Reader& rd) {
                                 (void)rd.ReadUint16();
                                 return rd.ReadByte().error();
                               }}});
  EXPECT_TRUE(err.Is(support::ErrEof));
}

// Entries with size code 7 and a length byte of 254 or 255 are longer than 255 bytes; they must
// be stepped over by their true length, never left on the same spot.
TEST(CompactDictParser, LongEntriesStepByTrueLength) {
  for (int m : {253, 254, 255}) {
    SCOPED_TRACE(m);
    // Key 0, size code 7; its value bytes would read as key-1 tags if the walk lost its place.
    Bytes data = B({0x07, m});
    data.resize(2 + static_cast<std::size_t>(m), 0x08);
    data.push_back(0x10);  // key 2, c 0: the entry right behind
    data.push_back(0x77);
    Calls key1;
    Calls key2;
    Reader r(data);
    EXPECT_TRUE(r.CompactDictParser({{1, key1.Record()}, {2, key2.Record()}}).IsOk());
    EXPECT_TRUE(key1.positions.empty());
    EXPECT_EQ(key2.firsts, B({0x77}));
  }
}

}  // namespace
}  // namespace zarnbus
