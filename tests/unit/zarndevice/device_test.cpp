/*
 * Runs the identification of a device against a scripted bus and checks the resulting record, its
 * accessors and the errors of each step. CreateZarnDevice asks for discovery, description, hash
 * and capabilities class in that order, then for an extension if the class names one, and replies
 * must be queued in the same order. What a test scripts in the payload builders is what it later
 * expects in the device's fields.
 */
#include "zarndevice/device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "../zarnbus/fake_bus.hpp"
#include "../zarnbus/payloads.hpp"

namespace zarndevice {
namespace {

using zarnbus::Bytes;
using zarnbus::testing::B;
using zarnbus::testing::ChannelDef;
using zarnbus::testing::FakeBus;
using zarnbus::testing::Whole;
using namespace std::chrono_literals;

// Bus and session are new for each test, but a test that identifies twice shares them, so its
// request counts add up.
class DeviceTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  std::shared_ptr<zarnbus::Zarnbus> session = zarnbus::CreateZarnbus(bus);

  // Scripts the replies of a whole identification up to (not including) the extension read.
  void ScriptIdentification(std::uint32_t serial, std::uint8_t cls, std::uint8_t extension) {
    bus->Reply(zarnbus::testing::DiscoverReply(7, serial, cls));
    bus->Reply(Whole(zarnbus::testing::DescriptionPayload("fw")));
    // The hash answer is four bare bytes; the description and class answers around it are
    // multi-part and therefore wrapped by Whole.
    bus->Reply(B({0xDE, 0xAD, 0xBE, 0xEF}));
    bus->Reply(Whole(zarnbus::testing::Class2Payload(
        extension, 250, 1000, "Thermo",
        {ChannelDef{"T", "temperature", "degC", 0x0B}, ChannelDef{"p", "pressure", "hPa", 0x00}})));
  }
};

// Covers the plain case without an extension. Serial 0x80000001 is expected as 1 because the top
// bit is not part of the number, and version 7 from the discovery reply ends up in the session,
// not in the device.
TEST_F(DeviceTest, IdentifiesClassTwoSensor) {
  ScriptIdentification(0x80000001, 2, 0);
  auto dev = CreateZarnDevice(session);
  ASSERT_TRUE(dev.ok()) << dev.error().Text();
  EXPECT_EQ(dev->Serial, 1u);
  EXPECT_EQ(dev->CapClassNb, 2);
  EXPECT_EQ(dev->Name, "Thermo");
  EXPECT_EQ(dev->NbChannels, 2);
  EXPECT_EQ(dev->Description.SwDesc, "fw");
  ASSERT_TRUE(dev->CapClass.has_value());
  EXPECT_FALSE(dev->CapClass->ExtClass.has_value());
  EXPECT_EQ(dev->Bus(), session);
  EXPECT_EQ(session->ProtoVersion(), 7);

  EXPECT_EQ(dev->ChName(0), "temperature");
  EXPECT_EQ(dev->ChSymbol(0), "T");
  EXPECT_EQ(dev->ChUnit(0), "degC");
  EXPECT_EQ(dev->ChFmt(0), "%0.3f");
  EXPECT_EQ(dev->ChName(1), "pressure");
  EXPECT_EQ(dev->ChFmt(1), "%g");
  // With two channels the valid indexes are 0 and 1; beyond them the accessors answer with an
  // empty string instead of failing.
  EXPECT_EQ(dev->ChName(2), "");
  EXPECT_EQ(dev->ChFmt(255), "");
  EXPECT_EQ(dev->ConversionTime(), 250ms);
  EXPECT_EQ(dev->PauseTime(), 1s);

  // Discover, the description read, the hash, the class read: four exchanges, no extension.
  ASSERT_EQ(bus->requests.size(), 4u);
  // The hash and the class read share command 5.
  const std::uint8_t cmds[] = {1, 4, 5, 5};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(bus->requests[i].Cmd, cmds[i]) << i;
  EXPECT_TRUE(bus->ScriptDone());
}

TEST_F(DeviceTest, SerialBitThirtyOneIsCleared) {
  ScriptIdentification(0xFFFFFFFF, 2, 0);
  auto dev = CreateZarnDevice(session);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->Serial, 0x7FFFFFFFu);
}

TEST_F(DeviceTest, ExtensionClasses) {
  {
    SCOPED_TRACE("extension 1 is read into ExtClass");
    ScriptIdentification(5, 2, 1);
    // After the first byte come 00 00 20 41, low byte first, so 0x41200000, which is the float
    // 10.0.
    bus->Reply(Whole(B({2, 0, 0, 0x20, 0x41})));
    auto dev = CreateZarnDevice(session);
    ASSERT_TRUE(dev.ok()) << dev.error().Text();
    ASSERT_TRUE(dev->CapClass->ExtClass.has_value());
    EXPECT_EQ(std::get<zarnbus::CapabilitiesClassExtension1>(dev->CapClass->ExtClass->Value)
                  .SampleRate,
              10.0f);
    // Two leading bytes, then the 16-bit offset zero.
    EXPECT_EQ(bus->requests.back().Data, B({0x03, 0x01, 0x00, 0x00}));
  }
  {
    SCOPED_TRACE("extension 2 is asked for and left absent");
    std::size_t before = bus->requests.size();
    ScriptIdentification(5, 2, 2);
    // The same bytes that were readable as extension 1, so the missing ExtClass comes from the
    // extension's number and not from bad data.
    bus->Reply(Whole(B({2, 0, 0, 0x20, 0x41})));
    auto dev = CreateZarnDevice(session);
    ASSERT_TRUE(dev.ok()) << dev.error().Text();
    EXPECT_FALSE(dev->CapClass->ExtClass.has_value());
    // Four exchanges for the identification plus the extension read, whose answer is fetched
    // although it is not kept.
    EXPECT_EQ(bus->requests.size() - before, 5u);
  }
}

// Each row breaks one step and expects the step's name before the cause in the text, while Is
// still finds the cause beneath that prefix.
TEST_F(DeviceTest, FailingStepsAreWrapped) {
  struct Row {
    const char* name;
    std::function<void(FakeBus&)> script;
    const char* text;
    const support::Sentinel* cause;
  };
  auto discoverOk = [](FakeBus& b) { b.Reply(zarnbus::testing::DiscoverReply(1, 9, 2)); };
  auto descriptionOk = [](FakeBus& b) {
    b.Reply(Whole(zarnbus::testing::DescriptionPayload("")));
  };
  const Row rows[] = {
      {"discover short", [](FakeBus& b) { b.Reply(B({1})); }, "discover: EOF", &support::ErrEof},
      {"description status",
       [&](FakeBus& b) {
         discoverOk(b);
         b.Reply({}, 14);
       },
       "description: package error", &zarnbus::ErrPackage},
      {"hash command error",
       [&](FakeBus& b) {
         discoverOk(b);
         descriptionOk(b);
         b.Reply({}, 13);
       },
       "capabilities class: command error", &zarnbus::ErrCommand},
      {"unknown class",
       [&](FakeBus& b) {
         // Class 3 is already known from discovery, yet the hash and the class data are still read
         // before it is refused; the script check below depends on that.
         b.Reply(zarnbus::testing::DiscoverReply(1, 9, 3));
         descriptionOk(b);
         b.Reply(B({1, 2, 3, 4}));
         b.Reply(Whole(B({1, 2, 3})));
       },
       "capabilities class: unknown capability class", &zarnbus::ErrUnknownCapabilityClass},
      {"empty extension",
       [&](FakeBus& b) {
         discoverOk(b);
         descriptionOk(b);
         b.Reply(B({1, 2, 3, 4}));
         b.Reply(Whole(zarnbus::testing::Class2Payload(1, 1, 1, "x", {})));
         // Whole of nothing is the length field 00 00, a well-formed part announcing zero bytes.
         // The read therefore succeeds, and EOF comes from decoding the empty object.
         b.Reply(Whole({}));
       },
       "capabilities class extension: EOF", &support::ErrEof},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new bus and session per row, so leftover replies or a version set by an earlier row cannot
    // influence the next.
    auto b = std::make_shared<FakeBus>();
    auto s = zarnbus::CreateZarnbus(b);
    row.script(*b);
    auto dev = CreateZarnDevice(s);
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().Text(), row.text);
    EXPECT_TRUE(dev.error().Is(*row.cause));
    EXPECT_TRUE(b->ScriptDone()) << "every scripted exchange was asked for";
    // The protocol version from Discover stays set after a later failure.
    if (std::string(row.name) != "discover short") {
      // A new session reports 0, so any other value was stored by the discovery step.
      EXPECT_NE(s->ProtoVersion(), 0);
    }
  }
}

// A device that was never identified must answer every accessor with an empty string, zero time or
// null.
TEST(ZarnDevice, AccessorsWithoutCapabilities) {
  ZarnDevice dev;
  EXPECT_EQ(dev.ChName(0), "");
  EXPECT_EQ(dev.ChSymbol(0), "");
  EXPECT_EQ(dev.ChUnit(0), "");
  EXPECT_EQ(dev.ChFmt(0), "");
  EXPECT_EQ(dev.ConversionTime(), 0ns);
  EXPECT_EQ(dev.PauseTime(), 0ns);
  EXPECT_EQ(dev.Bus(), nullptr);

  // A record of another class is not read as class 2.
  zarnbus::CapabilitiesClass caps;
  // The value below holds a class 2 record while the class number says 3; the accessors must go by
  // the number.
  caps.Class = 3;
  zarnbus::CapabilitiesClass2 c2;
  c2.ConversionTime = 5;
  c2.Channels[0].Name = "x";
  caps.Value = c2;
  dev.CapClass = caps;
  EXPECT_EQ(dev.ChName(0), "");
  EXPECT_EQ(dev.ConversionTime(), 0ns);
  // Only the number changes, and the same stored record becomes visible, with 5 read as
  // milliseconds.
  dev.CapClass->Class = 2;
  EXPECT_EQ(dev.ChName(0), "x");
  EXPECT_EQ(dev.ConversionTime(), 5ms);
}

}  // namespace
}  // namespace zarndevice
