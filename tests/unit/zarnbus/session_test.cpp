/*
 * Drives a session over a scripted bus and checks both what the caller gets back and what went
 * out. A test first queues replies or failures in the order in which the exchanges will use them
 * up, then calls transfer for one numbered exchange or transferMultiple for an object that arrives
 * in parts, and last looks at the requests the bus recorded. The two paths differ in sequence
 * numbers: single exchanges count and compare them, multi-part reads send zero and do not compare.
 */
#include "zarnbus/zarnbus.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fake_bus.hpp"

namespace zarnbus {
namespace {

using testing::B;
using testing::FakeBus;

// googletest builds a new fixture for each test, so every test starts with an unused sequence
// counter and an empty request list. The bus is declared first because the session is created from
// it.
class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  std::shared_ptr<Zarnbus> session = CreateZarnbus(bus);

  // Sends a command without data to the session's current address and hands back error and package
  // together, since a failed exchange can still carry a package.
  RxPkgResult Exchange(std::uint8_t cmd) {
    ZarnTxPkg req{session->Addr, cmd, {}, 0};
    return session->transfer(req);
  }
};

TEST_F(SessionTest, CreateOpensAndStartsAtAddressOne) {
  EXPECT_EQ(bus->opens, 1);
  EXPECT_EQ(session->Addr, 1);
  EXPECT_EQ(session->ProtoVersion(), 0);
  EXPECT_FALSE(session->Disconnected().IsClosed());
}

// The number has two bits on the wire, so 3 is followed by 0, while the very first request sends
// 1. In the first frame 0x41 is sequence 1 in the top two bits (0x40) plus command 1, and 0x67 is
// the CRC over 0x01 0x41.
TEST_F(SessionTest, SequenceNumbersCycleFromOne) {
  for (int i = 0; i < 5; ++i) bus->Reply({});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Exchange(1).Err.IsOk());
  ASSERT_EQ(bus->requests.size(), 5u);
  const std::uint8_t want[] = {1, 2, 3, 0, 1};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(bus->requests[i].Seq, want[i]) << i;
  EXPECT_EQ(bus->frames[0], B({0x01, 0x41, 0x67}));
}

TEST_F(SessionTest, WrongSequenceNumberComesWithTheResponse) {
  bus->Reply({});                       // seq 1
  bus->Reply(B({7}), 0, /*seq=*/3);     // request gets 2
  bus->Reply({});                       // seq 3
  EXPECT_TRUE(Exchange(1).Err.IsOk());
  // The mismatch is reported beside the package, not in place of it, so callers must look at Err
  // and not only at whether Pkg is set.
  RxPkgResult res = Exchange(1);
  EXPECT_TRUE(res.Err.Is(ErrSequenceNumber));
  EXPECT_EQ(res.Err.Text(), "sequence number error");
  ASSERT_TRUE(res.Pkg.has_value());
  EXPECT_EQ(res.Pkg->Data, B({7}));
  EXPECT_TRUE(Exchange(1).Err.IsOk());
  EXPECT_EQ(bus->requests.back().Seq, 3);
}

// The failed exchange uses up number 1, so the next request carries 2. Same checks that the very
// error object comes back, not a copy of its text in a new error.
TEST_F(SessionTest, TransportErrorIsReturnedUnchangedAndCounterStillAdvances) {
  support::Error gone = support::Error::New("rx timeout");
  bus->Fail(gone);
  bus->Reply({});
  RxPkgResult res = Exchange(1);
  EXPECT_TRUE(res.Err.Same(gone));
  EXPECT_TRUE(Exchange(1).Err.IsOk());
  EXPECT_EQ(bus->requests.back().Seq, 2);
}

TEST_F(SessionTest, DisconnectClosesTransportAndSignalOnce) {
  session->Disconnect();
  EXPECT_EQ(bus->closes, 1);
  EXPECT_TRUE(session->Disconnected().IsClosed());
  // A repeated Disconnect must be harmless and leave the signal closed.
  session->Disconnect();
  EXPECT_TRUE(session->Disconnected().IsClosed());
  // Later exchanges fail with the transport's own error.
  EXPECT_EQ(Exchange(1).Err.Text(), "hid device closed");
}

TEST(Session, TransportClosingAfterTheSessionIsGoneIsSafe) {
  auto bus = std::make_shared<FakeBus>();
  {
    // The inner scope drops the test's reference to the session while the bus lives on, so the
    // close below runs with the session out of scope.
    auto session = CreateZarnbus(bus);
  }
  bus->CloseFromDevice();  // would touch a freed session if the callback held one
  EXPECT_FALSE(bus->IsOpen());
}

TEST(Session, UnpluggedHubWakesWaiter) {
  auto bus = std::make_shared<FakeBus>();
  auto session = CreateZarnbus(bus);
  std::thread unplug([&] { bus->CloseFromDevice(); });
  // The other thread may close the bus before or after this wait begins, and both orders must
  // return true. Thirty seconds is only the upper bound for a failing run.
  EXPECT_TRUE(session->Disconnected().Wait(support::After(std::chrono::seconds(30))));
  unplug.join();
}

// ---- multi-part reads ----

Bytes Ten() { return B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); }

// Takes its first argument by value, so the caller's bytes stay as they are; the tests use it to
// put the two-byte length field before a payload.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A part starts with the number of bytes still to come, low byte first and counting its own
// payload. Here 10 are announced and 10 carried, so one request is enough. Its data is the leading
// byte followed by the 16-bit offset 0.
TEST_F(SessionTest, MultipartSinglePart) {
  bus->Reply(Cat(B({0x0A, 0x00}), Ten()));
  auto got = session->transferMultiple(4, B({0x00}), 0, {});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, Ten());
  ASSERT_EQ(bus->requests.size(), 1u);
  EXPECT_EQ(bus->requests[0].Data, B({0x00, 0x00, 0x00}));
  EXPECT_EQ(bus->requests[0].Cmd, 4);
}

TEST_F(SessionTest, MultipartTwoPartsAdvanceOffsetAndUseSequenceZero) {
  const Bytes second = B({11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  bus->Reply(Cat(B({0x14, 0x00}), Ten()));                 // 20 remain, 10 here
  bus->Reply(Cat(B({0x0A, 0x00}), second), 0, /*seq=*/2);  // not compared in multi-part reads
  auto got = session->transferMultiple(4, B({0x00}), 0, {});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, Cat(Ten(), second));
  ASSERT_EQ(bus->requests.size(), 2u);
  EXPECT_EQ(bus->requests[0].Data, B({0x00, 0x00, 0x00}));
  EXPECT_EQ(bus->requests[1].Data, B({0x00, 0x0A, 0x00}));
  for (const auto& r : bus->requests) EXPECT_EQ(r.Seq, 0);
  // The session's own counter did not move: the next numbered exchange sends 1.
  bus->Reply({});
  EXPECT_TRUE(Exchange(1).Err.IsOk());
  EXPECT_EQ(bus->requests.back().Seq, 1);
}

// Each request repeats the leading and trailing bytes and changes only the offset between them.
// Two payload bytes move it from 0x0100 to 0x0102, sent low byte first as 02 01.
TEST_F(SessionTest, MultipartLeadingOffsetTrailing) {
  bus->Reply(B({0x03, 0x00, 1, 2}));
  bus->Reply(B({0x01, 0x00, 3}));
  auto got = session->transferMultiple(5, B({0x02, 0x01}), 0x0100, B({0xAA}));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, B({1, 2, 3}));
  EXPECT_EQ(bus->requests[0].Data, B({0x02, 0x01, 0x00, 0x01, 0xAA}));
  EXPECT_EQ(bus->requests[1].Data, B({0x02, 0x01, 0x02, 0x01, 0xAA}));
  EXPECT_EQ(bus->requests[1].Cmd, 5);
}

// Five bytes are announced but eight carried: the read ends there, and the surplus is kept, not
// cut off.
TEST_F(SessionTest, MultipartLastPartIsReturnedWhole) {
  bus->Reply(B({0x05, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
  auto got = session->transferMultiple(4, B({0x00}), 0, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 8u);
}

// 0xFFFF plus the two bytes received is 0x10001, of which 16 bits keep 0x0001, sent as 01 00.
TEST_F(SessionTest, MultipartOffsetWrapsAtSixteenBits) {
  bus->Reply(B({0x05, 0x00, 1, 2}));
  bus->Reply(B({0x03, 0x00, 3, 4, 5}));
  auto got = session->transferMultiple(4, {}, 0xFFFF, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, B({1, 2, 3, 4, 5}));
  EXPECT_EQ(bus->requests[1].Data, B({0x01, 0x00}));
}

// Every row sends the same ten payload bytes. Statuses 13 to 15 become errors, while 5 and 7 give
// a successful but empty result, so callers must expect empty data without an error.
TEST_F(SessionTest, MultipartStatus) {
  struct Row {
    const char* name;
    std::uint8_t status;
    const support::Sentinel* err;
  };
  const Row rows[] = {
      {"not ready", 5, nullptr},      {"unnamed", 7, nullptr},
      {"command", 13, &ErrCommand},   {"package", 14, &ErrPackage},
      {"crc", 15, &ErrCrc},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bus->Reply(Cat(B({0x0A, 0x00}), Ten()), row.status);
    auto got = session->transferMultiple(4, B({0x00}), 0, {});
    if (row.err == nullptr) {
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(*row.err));
    }
  }
}

// Of 20 announced bytes ten have arrived when the second part fails, once in the transport and
// once by status 14. The caller gets the error alone, never the first half.
TEST_F(SessionTest, MultipartFailureOfLaterPartDropsEverything) {
  bus->Reply(Cat(B({0x14, 0x00}), Ten()));
  bus->Fail(support::Error::New("rx timeout"));
  auto got = session->transferMultiple(4, B({0x00}), 0, {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "rx timeout");

  bus->Reply(Cat(B({0x14, 0x00}), Ten()));
  bus->Reply({}, 14);
  got = session->transferMultiple(4, B({0x00}), 0, {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrPackage));
}

// A faulty device must not make a multi-part read loop forever or grow without bound.
TEST_F(SessionTest, MultipartMalformedPartsAreBounded) {
  {
    SCOPED_TRACE("OK part without remaining-length field");
    // Neither zero bytes nor one can hold the two-byte length field.
    for (const Bytes& data : {Bytes{}, B({0x01})}) {
      bus->Reply(data);
      auto got = session->transferMultiple(4, B({0x00}), 0, {});
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrPackage));
    }
  }
  {
    SCOPED_TRACE("more announced, no payload");
    bus->Reply(B({0x10, 0x00, 1, 2}));
    // 16 announced less 2 received leaves 14, but this part brings none of them. The offset would
    // not move, so asking again could repeat forever.
    bus->Reply(B({0x0E, 0x00}));
    auto got = session->transferMultiple(4, B({0x00}), 0, {});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrPackage));
    // The bus keeps counting across the blocks: two requests from the block above and two from
    // this one.
    EXPECT_EQ(bus->requests.size(), 4u);
  }
  {
    SCOPED_TRACE("object beyond 64 KiB");
    Bytes part(2 + 250, 0x55);
    part[0] = 0xFF;
    part[1] = 0xFF;  // always "65535 more to come"
    // More replies than the read may use, so that the size limit ends it and not an empty script.
    for (int i = 0; i < 300; ++i) bus->Reply(part);
    std::size_t before = bus->requests.size();
    auto got = session->transferMultiple(4, B({0x00}), 0, {});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrPackage));
    // 262 parts of 250 bytes fit in 64 KiB; the 263rd does not.
    EXPECT_EQ(bus->requests.size() - before, 263u);
  }
}

TEST_F(SessionTest, MultipartOfExactlySixtyFourKiBIsAccepted) {
  // 65536 bytes in parts of 256: the first part announces 65535 (all that 16 bits hold).
  Bytes part(2 + 256, 0x11);
  for (int i = 0; i < 256; ++i) {
    std::size_t remaining = 65536 - static_cast<std::size_t>(i) * 256;
    // Only the first part needs the cap; the second announces 65280, and the last announces 256
    // and carries 256, which ends the read exactly at the limit.
    if (remaining > 0xFFFF) remaining = 0xFFFF;
    part[0] = static_cast<std::uint8_t>(remaining & 0xFF);
    part[1] = static_cast<std::uint8_t>(remaining >> 8);
    bus->Reply(part);
  }
  auto got = session->transferMultiple(4, B({0x00}), 0, {});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->size(), 65536u);
  EXPECT_TRUE(bus->ScriptDone());
}

}  // namespace
}  // namespace zarnbus
