/*
 * Drives a Zarnbus session against a scripted bus and checks both directions: how reply bytes
 * become records or errors, and which request bytes leave the session. A test queues its replies
 * first, then makes the call, then reads the recorded requests. Replies are used up in order, so a
 * call that makes two exchanges needs two replies queued in the order it asks. Status 5 still lets
 * the reply data be read, while 13, 14 and 15 become errors. The DisplayAccuracy and FlagsStr
 * tests work on records alone and need no bus.
 */
#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "fake_bus.hpp"
#include "payloads.hpp"
#include "zarnbus/zarnbus.hpp"

namespace zarnbus {
namespace {

using testing::B;
using testing::ChannelDef;
using testing::FakeBus;
using testing::Whole;

// googletest builds a new fixture for each TEST_F, so each test starts with an empty script and a
// fresh session. Blocks inside one test share both, so expected sequence numbers and request
// counts depend on the calls made before.
class CommandsTest : public ::testing::Test {
 protected:
  // Must stay above session: members are initialised in declaration order and session is built
  // from this pointer. The test keeps its own reference to queue replies and read back requests.
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  std::shared_ptr<Zarnbus> session = CreateZarnbus(bus);
};

// ---- Discover ----

TEST_F(CommandsTest, DiscoverReadsVersionSerialClass) {
  // The serial is little-endian, so 01 00 00 80 reads as 0x80000001. Status 1 counts as success.
  bus->Reply(B({3, 0x01, 0x00, 0x00, 0x80, 2, 0x99}), 1);  // a 7th byte is ignored
  auto d = session->Discover();
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->Version, 3);
  EXPECT_EQ(d->Serial, 0x80000001u) << "bit 31 stays set in the reply record";
  EXPECT_EQ(d->Class, 2);
  // Address 1, then 0x41 = sequence 1 in the top two bits (1 << 6) plus command 1, then the CRC.
  // Without data there is no length byte.
  EXPECT_EQ(bus->frames.at(0), B({0x01, 0x41, 0x67}));
}

TEST_F(CommandsTest, DiscoverErrors) {
  // Five bytes cover the version and the four serial bytes, so the read of the class runs out of
  // input.
  bus->Reply(B({3, 1, 2, 3, 4}));  // no class byte
  auto shortReply = session->Discover();
  ASSERT_FALSE(shortReply.ok());
  EXPECT_TRUE(shortReply.error().Is(support::ErrEof));

  bus->Reply(B({3, 1, 2, 3, 4, 2}), 5);  // "Not ready" is read like a good reply
  EXPECT_TRUE(session->Discover().ok());

  bus->Reply(B({3, 1, 2, 3, 4, 2}), 13);
  EXPECT_TRUE(session->Discover().error().Is(ErrCommand));

  // The number has two bits and failed calls advance it too, so the four requests carry 1, 2, 3,
  // 0. The forced 3 is refused although status and data are good.
  bus->Reply(B({3, 1, 2, 3, 4, 2}), 0, /*seq=*/3);  // the fourth request carries 0
  EXPECT_TRUE(session->Discover().error().Is(ErrSequenceNumber));
}

// ---- Description ----

TEST_F(CommandsTest, DescriptionFieldsAndRequest) {
  bus->Reply(Whole(testing::DescriptionPayload("Tk9 sensor")));
  auto d = session->Description();
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->SwMinor, 3);
  EXPECT_EQ(d->SwMajor, 1);
  EXPECT_EQ(d->PrintNumber, 0x0102);
  EXPECT_EQ(d->SwNumber, 0x0304);
  EXPECT_EQ(d->HwConfig, 5);
  EXPECT_EQ(d->ProdData, 0x0607);
  EXPECT_EQ(d->SwDesc, "Tk9 sensor");
  EXPECT_TRUE(d->Dict.empty());
  ASSERT_EQ(bus->requests.size(), 1u);
  EXPECT_EQ(bus->requests[0].Cmd, 4);
  EXPECT_EQ(bus->requests[0].Data, B({0, 0, 0}));
}

TEST_F(CommandsTest, DescriptionLengths) {
  const Bytes full = testing::DescriptionPayload("");
  ASSERT_EQ(full.size(), 13u);
  bus->Reply(Whole(full));
  auto exact = session->Description();
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->SwDesc, "");
  EXPECT_TRUE(exact->Dict.empty());

  // Every length here is short of the full 13, so at least one field is missing. Even 12 bytes
  // must fail rather than return a partly filled record.
  for (std::size_t len : {0u, 1u, 2u, 8u, 12u}) {
    SCOPED_TRACE(len);
    bus->Reply(Whole(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len))));
    auto cut = session->Description();
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(cut.error().Is(support::ErrEof));
  }
}

TEST_F(CommandsTest, DescriptionBootloaderEntry) {
  // key 1, c 7, m 7: SwNumber 5, SwMinor 2, SwMajor 1 (in this order), empty Desc.
  const Bytes entry = B({0x0F, 0x07, 0x05, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00});
  // 0x11 = 2 << 3 | 1, and c 1 means two value bytes. The reader has to step over exactly AA BB,
  // or it would take the wrong byte as the head of the bootloader entry behind it.
  const Bytes other = B({0x11, 0xAA, 0xBB});  // key 2, c 1: skipped
  const Bytes dict = testing::DescriptionPayload("x", [&] {
    Bytes d = other;
    d.insert(d.end(), entry.begin(), entry.end());
    return d;
  }());
  bus->Reply(Whole(dict));
  auto d = session->Description();
  ASSERT_TRUE(d.ok()) << d.error().Text();
  ASSERT_EQ(d->Dict.size(), 1u);
  const auto& bl = std::get<DescriptionBootloader>(d->Dict.at("bootloader"));
  EXPECT_EQ(bl.SwNumber, 5);
  EXPECT_EQ(bl.SwMinor, 2);
  EXPECT_EQ(bl.SwMajor, 1);
  EXPECT_EQ(bl.Desc, "");
}

TEST_F(CommandsTest, DescriptionBootloaderEdges) {
  {
    SCOPED_TRACE("second key-1 entry replaces the first");
    // 0x0F = 1 << 3 | 7, where c 7 puts the size in the next byte. Here it is 9: three 16-bit
    // numbers (6), the text length (1) and two characters.
    Bytes dict = B({0x0F, 0x09, 1, 0, 0, 0, 0, 0, 2, 'a', 'b'});
    const Bytes second = B({0x0F, 0x09, 2, 0, 0, 0, 0, 0, 2, 'c', 'd'});
    dict.insert(dict.end(), second.begin(), second.end());
    bus->Reply(Whole(testing::DescriptionPayload("", dict)));
    auto d = session->Description();
    ASSERT_TRUE(d.ok());
    const auto& bl = std::get<DescriptionBootloader>(d->Dict.at("bootloader"));
    EXPECT_EQ(bl.SwNumber, 2);
    EXPECT_EQ(bl.Desc, "cd");
  }
  {
    SCOPED_TRACE("stops before the Desc length byte");
    // The three numbers use up all six bytes after the head, so nothing is left for the text
    // length, and that is an error.
    bus->Reply(Whole(testing::DescriptionPayload("", B({0x0B, 1, 0, 2, 0, 3, 0}))));
    auto d = session->Description();
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().Is(support::ErrEof));
  }
  {
    SCOPED_TRACE("stops inside the Desc text");
    // The length byte promises 4 characters but only one follows. The other three come back as
    // zero bytes, not as an error, so the expected string needs its explicit size: a plain literal
    // would end at the first zero.
    bus->Reply(Whole(testing::DescriptionPayload("", B({0x0F, 0x09, 1, 0, 2, 0, 3, 0, 4, 'a'}))));
    auto d = session->Description();
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(std::get<DescriptionBootloader>(d->Dict.at("bootloader")).Desc,
              std::string("a\0\0\0", 4));
  }
  {
    SCOPED_TRACE("handler reads on past a small declared size");
    // key 1, c 0 (1 value byte) but the handler reads 7: it runs into the bytes behind it.
    bus->Reply(Whole(testing::DescriptionPayload("", B({0x08, 9, 0, 2, 0, 3, 0, 0}))));
    auto d = session->Description();
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(std::get<DescriptionBootloader>(d->Dict.at("bootloader")).SwNumber, 9);
  }
}

TEST_F(CommandsTest, DescriptionPassesTransportErrors) {
  // Both replies are empty, so the kind of error shows that the status is judged before the
  // fields: 15 gives ErrCrc, while 5 lets parsing start and run out of input.
  bus->Reply({}, 15);
  EXPECT_TRUE(session->Description().error().Is(ErrCrc));
  bus->Reply({}, 5);  // not ready: no data, so the first field is missing
  EXPECT_TRUE(session->Description().error().Is(support::ErrEof));
}

// ---- Capabilities ----

TEST(DisplayAccuracy, UnpackTable) {
  struct Row {
    std::uint8_t byte;
    std::uint8_t digits, mode;
    const char* fmt;
  };
  // Bits 0-2 hold the digits and bits 3-4 the mode: 0x0B = 01 011 is mode 1 with 3 digits. The top
  // three bits are ignored, so 0xE9 reads like 0x09. With zero digits, modes 0 and 3 give a bare
  // %g, while modes 1 and 2 keep the explicit 0.
  const Row rows[] = {
      {0x0B, 3, 1, "%0.3f"}, {0x12, 2, 2, "%0.2e"}, {0x00, 0, 0, "%g"},
      {0x1A, 2, 3, "%0.2g"}, {0xE9, 1, 1, "%0.1f"}, {0x08, 0, 1, "%0.0f"},
      {0x10, 0, 2, "%0.0e"}, {0x18, 0, 3, "%g"},    {0x07, 7, 0, "%0.7g"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.byte);
    DisplayAccuracy da;
    // The extra 0xFF must stay unread; the returned count tells the caller to advance by one byte.
    auto n = da.Unpack({row.byte, 0xFF});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(da.Digits, row.digits);
    EXPECT_EQ(da.Mode, row.mode);
    EXPECT_EQ(da.Fmt, row.fmt);
    EXPECT_EQ(da.Pack(), row.byte & 0x1F);
  }
  // Pack uses Digits and Mode only, 3 | 1 << 3 = 0x0B, so an empty Fmt makes no difference.
  DisplayAccuracy three{3, 1, ""};
  EXPECT_EQ(three.Pack(), 0x0B);
}

// Starts from a filled record, since with default values an Unpack that cleared the fields before
// failing could go unnoticed.
TEST(DisplayAccuracy, UnpackOfNothingFailsAndKeepsRecord) {
  DisplayAccuracy da{3, 1, "%0.3f"};
  auto n = da.Unpack({});
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "DisplayAccuracy: Unpack: to bew bytes");
  EXPECT_EQ(da.Fmt, "%0.3f");
  EXPECT_EQ(da.Digits, 3);
}

TEST_F(CommandsTest, CapabilitiesClassTwoChannelsGroupedByKind) {
  // The hash is asked for first and the class record second, so the replies must be queued in that
  // order.
  bus->Reply(B({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));  // hash: first 4 kept
  bus->Reply(Whole(testing::Class2Payload(
      1, 250, 1000, "Thermo",
      {ChannelDef{"T", "temperature", "degC", 0x0B}, ChannelDef{"RH", "humidity", "%", 0x12}})));
  auto caps = session->CapabilitiesClass(2);
  ASSERT_TRUE(caps.ok()) << caps.error().Text();
  EXPECT_EQ(caps->Hash, B({0xA1, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(caps->Class, 2);
  EXPECT_FALSE(caps->ExtClass.has_value());
  const auto& c2 = std::get<CapabilitiesClass2>(caps->Value);
  EXPECT_EQ(c2.Version, 1);
  EXPECT_EQ(c2.Extension, 1);
  EXPECT_EQ(c2.NumberOfChannels, 2);
  EXPECT_EQ(c2.LeadTime, 7);
  EXPECT_EQ(c2.ConversionTime, 250);
  EXPECT_EQ(c2.PauseTime, 1000);
  // 0.5, 1.5 and 2.5 are exact in binary, so these floats can be compared for equality.
  EXPECT_EQ(c2.IdleCurrent, 0.5f);
  EXPECT_EQ(c2.CycleCurrentWarm, 1.5f);
  EXPECT_EQ(c2.CycleCurrentCold, 2.5f);
  EXPECT_EQ(c2.Name, "Thermo");
  ASSERT_EQ(c2.Channels.size(), 2u);
  EXPECT_EQ(c2.Channels.at(0).Symbol, "T");
  EXPECT_EQ(c2.Channels.at(0).Name, "temperature");
  EXPECT_EQ(c2.Channels.at(0).Unit, "degC");
  EXPECT_EQ(c2.Channels.at(0).DisplayAccuracy.Fmt, "%0.3f");
  EXPECT_EQ(c2.Channels.at(1).Symbol, "RH");
  EXPECT_EQ(c2.Channels.at(1).Name, "humidity");
  EXPECT_EQ(c2.Channels.at(1).Unit, "%");
  EXPECT_EQ(c2.Channels.at(1).DisplayAccuracy.Fmt, "%0.2e");

  ASSERT_EQ(bus->requests.size(), 2u);
  EXPECT_EQ(bus->requests[0].Cmd, 5);
  EXPECT_EQ(bus->requests[0].Data, B({0x01}));
  EXPECT_EQ(bus->requests[0].Seq, 1);
  EXPECT_EQ(bus->requests[1].Cmd, 5);
  EXPECT_EQ(bus->requests[1].Data, B({0x02, 0x01, 0x00, 0x00}));
  // The class request carries 0, not the 2 that would follow the hash request's 1. The fake bus
  // echoes whatever number it gets, so this check is what pins the value.
  EXPECT_EQ(bus->requests[1].Seq, 0);
}

TEST_F(CommandsTest, CapabilitiesClassEdges) {
  {
    SCOPED_TRACE("short hash, no channels");
    // Fewer than four hash bytes leave Hash empty but do not fail the call.
    bus->Reply(B({1, 2, 3}));
    bus->Reply(Whole(testing::Class2Payload(0, 1, 2, "n", {})));
    auto caps = session->CapabilitiesClass(2);
    ASSERT_TRUE(caps.ok()) << caps.error().Text();
    EXPECT_TRUE(caps->Hash.empty());
    EXPECT_TRUE(std::get<CapabilitiesClass2>(caps->Value).Channels.empty());
  }
  {
    SCOPED_TRACE("unknown class after both requests");
    // The bus still holds the requests of the block above, so only the difference counts.
    std::size_t before = bus->requests.size();
    bus->Reply(B({1, 2, 3, 4}));
    bus->Reply(Whole(B({1, 2, 3})));
    auto caps = session->CapabilitiesClass(3);
    ASSERT_FALSE(caps.ok());
    EXPECT_TRUE(caps.error().Is(ErrUnknownCapabilityClass));
    EXPECT_EQ(caps.error().Text(), "unknown capability class");
    EXPECT_EQ(bus->requests.size() - before, 2u);
  }
  {
    SCOPED_TRACE("last accuracy byte missing");
    Bytes payload = testing::Class2Payload(
        0, 1, 2, "n", {ChannelDef{"a", "b", "c", 0x0B}, ChannelDef{"d", "e", "f", 0x0B}});
    // Drops the accuracy of the second channel. One incomplete channel fails the whole call, even
    // though the first is complete.
    payload.pop_back();
    bus->Reply(B({1, 2, 3, 4}));
    bus->Reply(Whole(payload));
    auto caps = session->CapabilitiesClass(2);
    ASSERT_FALSE(caps.ok());
    EXPECT_TRUE(caps.error().Is(support::ErrEof));
  }
  {
    SCOPED_TRACE("hash status error stops before the class request");
    std::size_t before = bus->requests.size();
    bus->Reply({}, 13);
    EXPECT_TRUE(session->CapabilitiesClass(2).error().Is(ErrCommand));
    EXPECT_EQ(bus->requests.size() - before, 1u);
  }
}

TEST_F(CommandsTest, CapabilitiesClassExtension) {
  {
    SCOPED_TRACE("unknown extension class: request made, no record");
    // Version 1 and the little-endian float 0x3F800000 = 1.0 would be a complete class 1 record,
    // so it is the class argument that leaves the optional empty. Unlike in CapabilitiesClass, an
    // unknown class is no error here.
    bus->Reply(Whole(B({1, 0, 0, 0x80, 0x3F})));
    auto ext = session->CapabilitiesClassExtension(2);
    ASSERT_TRUE(ext.ok());
    EXPECT_FALSE(ext->has_value());
    EXPECT_EQ(bus->requests.back().Data, B({0x03, 0x01, 0x00, 0x00}));
  }
  {
    SCOPED_TRACE("class 1");
    bus->Reply(Whole(B({4, 0, 0, 0x80, 0x3F})));
    auto ext = session->CapabilitiesClassExtension(1);
    ASSERT_TRUE(ext.ok());
    ASSERT_TRUE(ext->has_value());
    EXPECT_EQ((*ext)->Class, 1);
    const auto& e1 = std::get<CapabilitiesClassExtension1>((*ext)->Value);
    EXPECT_EQ(e1.Version, 4);
    EXPECT_EQ(e1.SampleRate, 1.0f);
  }
  {
    SCOPED_TRACE("version only");
    bus->Reply(Whole(B({4})));
    EXPECT_TRUE(session->CapabilitiesClassExtension(1).error().Is(support::ErrEof));
  }
  {
    SCOPED_TRACE("half a float");
    // Missing high bytes count as zero, so 01 02 becomes 0x00000201; a float with no bytes at all
    // is ErrEof, as above. The bits are compared because the value is a tiny subnormal.
    bus->Reply(Whole(B({4, 0x01, 0x02})));
    auto ext = session->CapabilitiesClassExtension(1);
    ASSERT_TRUE(ext.ok());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(
                  std::get<CapabilitiesClassExtension1>((*ext)->Value).SampleRate),
              0x0201u);
  }
}

// ---- Measurement ----

TEST_F(CommandsTest, Trigger) {
  bus->Reply(B({1, 2, 3}), 5);  // not ready, with data: still a success
  EXPECT_TRUE(session->Trigger().IsOk());
  EXPECT_EQ(bus->requests.back().Cmd, 12);
  EXPECT_TRUE(bus->requests.back().Data.empty());

  // The first callback supplies the request data; the counter proves that the second is not run.
  int secondCalls = 0;
  bus->Reply({});
  EXPECT_TRUE(session
                  ->Trigger({[] { return B({9, 8}); },
                             [&] {
                               ++secondCalls;
                               return Bytes{};
                             }})
                  .IsOk());
  EXPECT_EQ(bus->requests.back().Data, B({9, 8}));
  EXPECT_EQ(secondCalls, 0);

  const std::pair<std::uint8_t, const support::Sentinel*> errors[] = {
      {13, &ErrCommand}, {14, &ErrPackage}, {15, &ErrCrc}};
  for (const auto& [status, err] : errors) {
    bus->Reply({}, status);
    EXPECT_TRUE(session->Trigger().Is(*err)) << int(status);
  }
  // A failed exchange has no status to translate, so the bus error comes through with its text
  // unchanged.
  bus->Fail(support::Error::New("rx timeout"));
  EXPECT_EQ(session->Trigger().Text(), "rx timeout");
}

TEST_F(CommandsTest, ReadCurrentDataValues) {
  struct Row {
    const char* name;
    Bytes data;
    std::uint8_t status;
    std::size_t values;
  };
  // The first byte packs two fields: 0x35 is counter 5 in the low four bits and flags 3 in the
  // high four.
  Bytes nine = B({0x35});
  testing::PutFloat(nine, 21.5f);
  testing::PutFloat(nine, -1.25f);
  // One head byte, one float and a stray byte: only whole groups of four become values, and the
  // rest is dropped without an error.
  Bytes six = B({0x0A});
  testing::PutFloat(six, 3.0f);
  six.push_back(0xFF);
  const Row rows[] = {
      {"counter byte only", B({0x35}), 0, 0},
      {"six bytes", six, 0, 1},
      {"nine bytes", nine, 0, 2},
      {"not ready with data", nine, 5, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bus->Reply(row.data, row.status);
    auto rcd = session->ReadCurrentData(false);
    ASSERT_TRUE(rcd.ok()) << rcd.error().Text();
    EXPECT_EQ(rcd->Value.size(), row.values);
    EXPECT_EQ(rcd->Counter, row.data[0] & 0x0F);
    EXPECT_EQ(rcd->Flags, row.data[0] >> 4);
    EXPECT_EQ(bus->requests.back().Cmd, 9);
    EXPECT_EQ(bus->requests.back().Data, B({0x01}));
  }
  bus->Reply(nine);
  auto rcd = session->ReadCurrentData(true);
  ASSERT_TRUE(rcd.ok());
  EXPECT_TRUE(bus->requests.back().Data.empty());
  EXPECT_EQ(rcd->Counter, 5);
  EXPECT_EQ(rcd->Flags, 3);
  EXPECT_EQ(rcd->Value, (std::vector<float>{21.5f, -1.25f}));
  EXPECT_EQ(rcd->FlagsStr(), "0011 (ConversionActive|WarningError)");
}

TEST_F(CommandsTest, ReadCurrentDataErrors) {
  // Status 5 is not an error by itself; the call fails because even the counter byte is missing.
  bus->Reply({}, 5);
  EXPECT_TRUE(session->ReadCurrentData(false).error().Is(support::ErrEof));
  // The data would parse as one value, but the status is judged first and wins.
  bus->Reply(B({0x00, 0, 0, 0, 0}), 14);
  EXPECT_TRUE(session->ReadCurrentData(false).error().Is(ErrPackage));
  bus->Reply(B({0x00}), 0, /*seq=*/0);
  EXPECT_TRUE(session->ReadCurrentData(false).error().Is(ErrSequenceNumber));
}

// The text is the four flag bits in binary, then the names of the set bits from bit 0 upwards. So
// 5 = 0101 lists ConversionActive before Reserved1, and 0 has no brackets at all.
TEST(ReadCurrentData, FlagsStr) {
  const std::pair<std::uint8_t, const char*> rows[] = {
      {0, "0000"},
      {1, "0001 (ConversionActive)"},
      {3, "0011 (ConversionActive|WarningError)"},
      {5, "0101 (ConversionActive|Reserved1)"},
      {8, "1000 (Reserved2)"},
      {15, "1111 (ConversionActive|WarningError|Reserved1|Reserved2)"},
      {0x13, "0011 (ConversionActive|WarningError)"},  // only the low four bits count
  };
  for (const auto& [flags, text] : rows) {
    ReadCurrentData rcd;
    rcd.Flags = flags;
    EXPECT_EQ(rcd.FlagsStr(), text) << int(flags);
  }
}

}  // namespace
}  // namespace zarnbus
