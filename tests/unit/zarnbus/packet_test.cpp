/*
 * Checks the wire format from the CRC up to the printed text of packets. Pack turns a request into
 * bytes and stores the CRC in the packet; RxPkgFromData reads such bytes back, so the Pack test
 * can run one against the other. Decoding has two kinds of failure: a bad checksum still returns
 * the packet beside ErrCrc, while a frame that does not fit returns ErrPackage and no packet. The
 * status and command tables are tested on plain values.
 */
#include "zarnbus/packet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fake_bus.hpp"
#include "zarnbus/crc.hpp"
#include "zarnbus/definitions.hpp"

namespace zarnbus {
namespace {

using testing::B;

// Runs the three steps in the order they need: Init sets the register, Update feeds it, Finalize
// reads it out. Used for the known vectors and to complete a hand-built report.
std::uint8_t CrcOf(const Bytes& bytes) {
  Crc c;
  c.Init();
  c.Update(bytes);
  return c.Finalize();
}

TEST(Crc, CatalogueVectors) {
  const std::string check = "123456789";
  Bytes digits(check.begin(), check.end());
  EXPECT_EQ(CrcOf(digits), 0xDF);
  EXPECT_EQ(CrcOf({}), 0x00);  // 0xFF in, nothing, 0xFF out

  // Running the register over the data and its own CRC byte leaves the residue 0x42.
  digits.push_back(0xDF);
  // Finalize inverts the register on the way out, so the residue 0x42 shows up as 0x42 ^ 0xFF =
  // 0xBD. The second call gives the same value only because the inverted result is not stored
  // back.
  Crc c;
  c.Init();
  c.Update(digits);
  EXPECT_EQ(c.Finalize(), 0xBD);
  EXPECT_EQ(c.Finalize(), 0xBD) << "Finalize must leave the register alone";
}

TEST(ZarnTxPkg, Pack) {
  struct Row {
    const char* name;
    ZarnTxPkg pkg;
    Bytes frame;
  };
  // In 0xA4 the top two bits are sequence 2 (0x80), bit 5 says that a length byte and data follow
  // (0x20), and the rest is command 4. An empty frame means no fixed bytes to compare; those two
  // rows get their second byte checked after the loop.
  const Row rows[] = {
      {"discover", {1, 1, {}, 1}, B({0x01, 0x41, 0x67})},
      {"description part", {1, 4, B({0, 0, 0}), 2}, B({0x01, 0xA4, 0x03, 0x00, 0x00, 0x00, 0x66})},
      {"seq keeps two low bits", {1, 1, {}, 5}, {}},
      {"user config sets bit 4", {1, 17, {}, 0}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Pack writes the crc member, so it needs a copy of the const row.
    ZarnTxPkg pkg = row.pkg;
    Bytes frame = pkg.Pack();
    if (!row.frame.empty()) {
      EXPECT_EQ(frame, row.frame);
    }
    EXPECT_EQ(pkg.crc, frame.back());
    // Every packed frame decodes back with a good checksum.
    RxPkgResult back = RxPkgFromData(frame);
    ASSERT_TRUE(back.Pkg.has_value());
    EXPECT_TRUE(back.Err.IsOk()) << back.Err.Text();
    EXPECT_EQ(back.Pkg->Seq, pkg.Seq & 3);
    EXPECT_EQ(back.Pkg->Data, pkg.Data);
  }
  ZarnTxPkg seq5{1, 1, {}, 5};
  // 5 & 3 = 1, so the byte equals that of sequence 1; unmasked, the extra bit would be lost or
  // spill into other fields.
  EXPECT_EQ(seq5.Pack()[1], 0x41);
  ZarnTxPkg userConfig{1, 17, {}, 0};
  EXPECT_EQ(userConfig.Pack()[1], 0x11);
}

TEST(RxPkgFromData, Decodes) {
  Bytes report(64, 0xEE);  // a whole input report; the tail after the frame is noise
  // 0x69 = 1 << 6 | 0x20 | 9: sequence 1, data present, status 9. One data byte follows the
  // length, which puts the CRC at index 4.
  const Bytes head = B({0x01, 0x69, 0x01, 0x01});
  std::copy(head.begin(), head.end(), report.begin());
  report[4] = CrcOf(head);

  struct Row {
    const char* name;
    Bytes buf;
    std::uint8_t status, seq, crc;
    Bytes data;
    bool crcError;
  };
  // A missing CRC byte counts as 0 and fails the check, but the decoded fields are still returned.
  // In 0x30, bit 5 is the data flag and bit 4 belongs to the status, hence 16.
  const Row rows[] = {
      {"discover reply", B({0x01, 0x41, 0x67}), 1, 1, 0x67, {}, false},
      {"64-byte report", report, 9, 1, report[4], B({0x01}), false},
      {"2 bytes, no crc", B({0x01, 0x41}), 1, 1, 0, {}, true},
      {"bit 4 kept", B({0x01, 0x30, 0x00, 0x00}), 16, 0, 0, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RxPkgResult res = RxPkgFromData(row.buf);
    ASSERT_TRUE(res.Pkg.has_value());
    EXPECT_EQ(res.Pkg->Addr, 1);
    EXPECT_EQ(res.Pkg->Status.Value(), row.status);
    EXPECT_EQ(res.Pkg->Seq, row.seq);
    EXPECT_EQ(res.Pkg->crc, row.crc);
    EXPECT_EQ(res.Pkg->Data, row.data);
    EXPECT_EQ(res.Err.Is(ErrCrc), row.crcError) << res.Err.Text();
    if (!row.crcError) {
      EXPECT_TRUE(res.Err.IsOk());
    }
  }
}

TEST(RxPkgFromData, LengthByteEdges) {
  // Length byte 61 in a 64-byte report: the data fit, the CRC byte does not, so the check runs
  // with 0 and fails, but the packet comes back.
  Bytes report(64, 0);
  report[0] = 0x01;
  report[1] = 0x60;
  // Three head bytes and 61 data bytes fill the 64 exactly; with 62 the data would end at 65, past
  // the buffer.
  report[2] = 61;
  RxPkgResult fits = RxPkgFromData(report);
  ASSERT_TRUE(fits.Pkg.has_value());
  EXPECT_EQ(fits.Pkg->Data.size(), 61u);
  EXPECT_EQ(fits.Pkg->crc, 0);
  EXPECT_TRUE(fits.Err.Is(ErrCrc));

  report[2] = 62;
  RxPkgResult tooLong = RxPkgFromData(report);
  EXPECT_FALSE(tooLong.Pkg.has_value());
  EXPECT_TRUE(tooLong.Err.Is(ErrPackage));
}

TEST(RxPkgFromData, PackageErrors) {
  // Too short for a head, no length byte after the data flag, then two data bytes promised with
  // one there. The last row has the data flag clear and is refused too.
  const Bytes rows[] = {{}, B({0x01}), B({0x01, 0x60}), B({0x01, 0x60, 0x02, 0x00}),
                        B({0x01, 0x00, 0x05, 0x00, 0x00})};
  for (const Bytes& buf : rows) {
    SCOPED_TRACE(buf.size());
    RxPkgResult res = RxPkgFromData(buf);
    EXPECT_FALSE(res.Pkg.has_value());
    EXPECT_TRUE(res.Err.Is(ErrPackage));
    EXPECT_EQ(res.Err.Text(), "package error");
  }
}

TEST(RxPkgFromData, OneFlippedByteGivesCrcErrorWithPacket) {
  ZarnTxPkg tx{1, 9, B({1, 2, 3, 4, 5}), 2};
  const Bytes frame = tx.Pack();
  // Flip one bit in every byte from the status byte on; the length byte is left alone so the
  // frame still fits.
  for (std::size_t i = 1; i < frame.size(); ++i) {
    if (i == 2) continue;
    SCOPED_TRACE(i);
    Bytes bad = frame;
    // Bit 2 is flipped because it leaves the data flag in the status byte alone, so the layout is
    // still read the same way. The last round damages the CRC byte itself.
    bad[i] ^= 0x04;
    RxPkgResult res = RxPkgFromData(bad);
    ASSERT_TRUE(res.Pkg.has_value());
    EXPECT_TRUE(res.Err.Is(ErrCrc));
    EXPECT_EQ(res.Err.Text(), "CRC error");
  }
}

TEST(ZarnBusStatus, Table) {
  struct Row {
    std::uint8_t value;
    const char* text;
    bool ok, notReady;
    const support::Sentinel* err;
  };
  // Only the low four bits choose the meaning: 16 reads as 0 and 0x1D as 13. Status 5 and the
  // unnamed codes are not Ok yet give no error, so IsOk and Error are not opposites and callers
  // must pick the right one.
  const Row rows[] = {
      {0, "Ok", true, false, nullptr},         {1, "Ok (Por)", true, false, nullptr},
      {2, "Ok (We)", true, false, nullptr},    {3, "", false, false, nullptr},
      {5, "Not ready", false, true, nullptr},  {7, "", false, false, nullptr},
      {12, "", false, false, nullptr},         {13, "Cmd error", false, false, &ErrCommand},
      {14, "Pkg error", false, false, &ErrPackage}, {15, "CRC error", false, false, &ErrCrc},
      {16, "Ok", true, false, nullptr},        {0x1D, "Cmd error", false, false, &ErrCommand},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    ZarnBusStatus st(row.value);
    EXPECT_EQ(st.String(), row.text);
    EXPECT_EQ(st.IsOk(), row.ok);
    EXPECT_EQ(st.NotReady(), row.notReady);
    if (row.err == nullptr) {
      EXPECT_TRUE(st.Error().IsOk());
    } else {
      EXPECT_TRUE(st.Error().Is(*row.err));
    }
  }
  EXPECT_EQ(support::Error(ErrSequenceNumber).Text(), "sequence number error");
  EXPECT_EQ(support::Error(ErrCommand).Text(), "command error");
}

TEST(ZarnBusCmdString, Names) {
  EXPECT_EQ(zarnBusCmdString(1), "Discover");
  EXPECT_EQ(zarnBusCmdString(2), "Assign Address");
  EXPECT_EQ(zarnBusCmdString(9), "ReadCurrentData");
  EXPECT_EQ(zarnBusCmdString(13), "Bootloader");
  EXPECT_EQ(zarnBusCmdString(17), "UserConfig");
  int named = 0;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int code = 0; code < 256; ++code) {
    if (!zarnBusCmdString(static_cast<std::uint8_t>(code)).empty()) ++named;
  }
  EXPECT_EQ(named, 14);
  for (int code : {0, 14, 15, 16, 18, 255}) {
    EXPECT_EQ(zarnBusCmdString(static_cast<std::uint8_t>(code)), "") << code;
  }
}

TEST(PacketText, Forms) {
  // The printed crc is the stored member: 0 until Pack has run, then 102 = 0x66. The address is
  // left out when it is 1 and printed for 2 and 3.
  ZarnTxPkg tx{1, 4, B({0, 0, 0}), 2};
  EXPECT_EQ(tx.String(), "cmd: 4 (Description), seq: 2, len: 3, data: [0 0 0], crc: 0");
  tx.Pack();
  EXPECT_EQ(tx.String(), "cmd: 4 (Description), seq: 2, len: 3, data: [0 0 0], crc: 102");
  EXPECT_EQ((ZarnTxPkg{1, 14, {}, 0}).String(),
            "cmd: 14 (), seq: 0, len: 0, data: [], crc: 0");
  EXPECT_EQ((ZarnTxPkg{2, 1, {}, 3}).String(),
            "addr: 2, cmd: 1 (Discover), seq: 3, len: 0, data: [], crc: 0");

  RxPkgResult rx = RxPkgFromData(B({0x01, 0x41, 0x67}));
  EXPECT_EQ(rx.Pkg->String(), "status: 1 (Ok (Por)), seq: 1, len: 0, data: [], crc: 103");
  ZarnRxPkg odd;
  odd.Addr = 1;
  odd.Status = 16;
  // rfind with start position 0 tests for a prefix. The number shown is the full 16, while its
  // text comes from the low four bits.
  EXPECT_EQ(odd.String().rfind("status: 16 (Ok), ", 0), 0u);
  odd.Status = 7;
  odd.Addr = 3;
  odd.Data = B({1, 2, 3});
  EXPECT_EQ(odd.String(), "addr: 3, status: 7 (), seq: 0, len: 3, data: [1 2 3], crc: 0");
}

}  // namespace
}  // namespace zarnbus
