// The HID link over simulated hubs: exchanges, time-outs, reports nobody asked for, decoding
// outcomes, and every way a link closes.

#include "usb/zarnbus_usb.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/sync.hpp"
#include "usb_fixture.hpp"
#include "zarnbus/definitions.hpp"
#include "zarnbus/zarnbus.hpp"
#include "zarndevice/device.hpp"

namespace {

using usbtest::WaitUntil;

// One hub "hub-a" with serial "SER-A" and the given faults (a JSON list body).
std::string OneHub(const std::string& faults = "") {
  // The fault text is pasted between the list brackets, so an empty string means no faults and
  // several need commas between them. A part size of 7 forces the longer records into several
  // parts. The serial 305419896 is 0x12345678, which makes its byte order easy to see in the
  // answers.
  return R"({"hubs": [{"path": "hub-a", "serial": "SER-A", "part_size": 7, "sensor": {
      "serial": 305419896, "class": 2, "name": "Clima", "sw_desc": "fw 1.2",
      "bootloader": {"sw_number": 5, "sw_minor": 2, "sw_major": 1, "desc": "boot"},
      "conversion_time_ms": 250, "pause_time_ms": 1000,
      "channels": [{"symbol": "T", "name": "Temperature", "unit": "C", "digits": 3, "mode": 1},
                   {"symbol": "H", "name": "Humidity", "unit": "%", "digits": 1, "mode": 2}]},
    "faults": [)" +
         faults + "]}]}";
}

// Builds a request without data and leaves the checksum unset, which is why the logged requests in
// these tests show crc: 0.
zarnbus::ZarnTxPkg Discover(std::uint8_t seq) {
  zarnbus::ZarnTxPkg p;
  p.Addr = 1;
  p.Cmd = 1;
  p.Seq = seq;
  return p;
}

// Adds nothing to UsbTest; it only gives these tests a suite name of their own.
class ZarnbusUsbTest : public usbtest::UsbTest {};

TEST_F(ZarnbusUsbTest, TransfersAndIdentifiesASensor) {
  Load(OneHub());
  auto link = OpenLink("hub-a");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsOpen());
  EXPECT_EQ(link->Path(), "hub-a");
  ASSERT_TRUE(link->DeviceInfo());
  EXPECT_EQ(link->DeviceInfo()->Serial, "SER-A");

  // The system clock is used because the packet's time stamp is compared with it.
  const auto before = std::chrono::system_clock::now();
  zarnbus::RxPkgResult res = link->Transfer(Discover(1));
  ASSERT_FALSE(res.Err) << res.Err.Text();
  ASSERT_TRUE(res.Pkg);
  EXPECT_EQ(res.Pkg->Seq, 1);
  EXPECT_EQ(res.Pkg->Status.Value(), 0);
  // After the leading 1 comes the serial 0x12345678, lowest byte first, and then the class, 2. The
  // log line shows the same bytes in decimal: 120 86 52 18.
  EXPECT_EQ(res.Pkg->Data, (zarnbus::Bytes{1, 0x78, 0x56, 0x34, 0x12, 2}));
  EXPECT_GE(res.Pkg->Ts, before);
  EXPECT_EQ(Log().Count("DEBUG: <<< [SER-A] cmd: 1 (Discover), seq: 1, len: 0, data: [], crc: 0"),
            1);
  // The pattern stops before the checksum value, so that value is not pinned.
  EXPECT_EQ(
      Log().Count(
          "DEBUG: >>> [SER-A] status: 0 (Ok), seq: 1, len: 6, data: [1 120 86 52 18 2], crc: "),
      1);

  // The whole identification, with records that come in 7-byte parts.
  auto session = zarnbus::CreateZarnbus(link);
  // The session runs over the same link object, which the test keeps so that it can look at the
  // link after the session has ended.
  auto device = zarndevice::CreateZarnDevice(session);
  ASSERT_TRUE(device.ok()) << device.error().Text();
  EXPECT_EQ(device->Serial, 305419896u);
  EXPECT_EQ(device->Name, "Clima");
  EXPECT_EQ(device->NbChannels, 2);
  EXPECT_EQ(device->ChName(1), "Humidity");
  // Digits 3 with mode 1 give a fixed-point format, digits 1 with mode 2 an exponent format.
  EXPECT_EQ(device->ChFmt(0), "%0.3f");
  EXPECT_EQ(device->ChFmt(1), "%0.1e");
  EXPECT_EQ(device->ConversionTime(), std::chrono::milliseconds(250));
  EXPECT_EQ(device->Description.SwDesc, "fw 1.2");

  session->Disconnect();
  // Close has run the callback and closed the device before it returns.
  EXPECT_FALSE(link->IsOpen());
  EXPECT_TRUE(session->Disconnected().IsClosed());
  EXPECT_EQ(link->Path(), "");
  EXPECT_FALSE(link->DeviceInfo());
  EXPECT_EQ(hubsim_open_handles("hub-a"), 0u);
  EXPECT_EQ(Log().Count("DEBUG: closed"), 1);

  // A closed link answers with an error at once instead of waiting for the receive time-out.
  res = link->Transfer(Discover(2));
  EXPECT_EQ(res.Err.Text(), "hid device closed");
  EXPECT_EQ(Log().Count("DEBUG: hid device closed"), 1);
}

TEST_F(ZarnbusUsbTest, HubThatNeverAnswersTimesOut) {
  Load(OneHub(R"({"kind": "no_answer"})"));
  auto link = OpenLink("hub-a");
  ASSERT_TRUE(link);
  const auto start = std::chrono::steady_clock::now();
  zarnbus::RxPkgResult res = link->Transfer(Discover(1));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(res.Err.Text(), "rx timeout");
  // The lower bound shows that the Transfer really waited; the upper one is wide so that a busy
  // machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(Log().Count("DEBUG: [SER-A] rx timeout"), 1);
}

TEST_F(ZarnbusUsbTest, ReportsNobodyAskedForAreNeverTakenAsAnswers) {
  // An extra report after the first answer: it waits in the device until the next Transfer,
  // which drops it before writing its own request.
  Load(OneHub(R"({"kind": "unsolicited", "count": 1})"));
  auto link = OpenLink("hub-a");
  ASSERT_TRUE(link);
  ASSERT_EQ(link->Transfer(Discover(1)).Pkg->Seq, 1);
  // If the extra report were taken as the answer, the sequence number would be 0 and the data
  // would differ.
  zarnbus::RxPkgResult res = link->Transfer(Discover(2));
  ASSERT_FALSE(res.Err) << res.Err.Text();
  EXPECT_EQ(res.Pkg->Seq, 2);
  EXPECT_EQ(res.Pkg->Data, (zarnbus::Bytes{1, 0x78, 0x56, 0x34, 0x12, 2}));
  // In the dropped report, 32 is 0x20: the data flag with status 0 and sequence 0. One data byte,
  // 85, follows the length.
  EXPECT_EQ(Log().Count("DEBUG: [SER-A] unclaimed report dropped: [1 32 1 85 "), 1);

  // An answer that comes after its Transfer gave up is dropped by the look at the idle link.
  Log().Clear();
  Load(OneHub(R"({"kind": "delay", "delay_ms": 300, "count": 1})"));
  link = OpenLink("hub-a");
  ASSERT_TRUE(link);
  // The 300 ms delay outlasts the time a Transfer waits, so the answer arrives when nobody is
  // waiting for it.
  EXPECT_EQ(link->Transfer(Discover(1)).Err.Text(), "rx timeout");
  // The moment the late answer arrives is not known, so the idle check is repeated until it has
  // dropped one report.
  ASSERT_TRUE(WaitUntil([&] {
    link->CheckIdle();
    return Log().Count("unclaimed report dropped") == 1;
  }));
  // The delay fault had a count of 1 and is used up, so this answer comes in time.
  res = link->Transfer(Discover(2));
  ASSERT_FALSE(res.Err) << res.Err.Text();
  EXPECT_EQ(res.Pkg->Seq, 2);
}

TEST_F(ZarnbusUsbTest, DecodingOutcomes) {
  struct Row {
    const char* name;
    const char* fault;
    const char* error;  // empty: a packet without error
    int seq;
    int status;
  };
  // Only a report whose layout cannot be read becomes an error. A wrong checksum, a wrong sequence
  // number or an error status still reaches the caller, who has to check for them. The last two
  // numbers are not looked at in the error rows.
  const Row rows[] = {
      {"bad crc is delivered", R"({"kind": "bad_crc"})", "", 1, 0},
      {"other sequence is delivered", R"({"kind": "wrong_seq"})", "", 2, 0},
      {"error status is delivered", R"({"kind": "status", "status": 14})", "", 1, 14},
      {"length past the report", R"({"kind": "long_frame"})", "rx error: package error", 0, 0},
      {"one-byte report", R"({"kind": "short_frame", "length": 1})", "rx error: package error", 0,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The warning is expected exactly once per row, so lines from the row before must be gone.
    Log().Clear();
    Load(OneHub(row.fault));
    auto link = OpenLink("hub-a");
    ASSERT_TRUE(link);
    zarnbus::RxPkgResult res = link->Transfer(Discover(1));
    if (std::string(row.error).empty()) {
      ASSERT_FALSE(res.Err) << res.Err.Text();
      ASSERT_TRUE(res.Pkg);
      EXPECT_EQ(res.Pkg->Seq, row.seq);
      EXPECT_EQ(res.Pkg->Status.Value(), row.status);
    } else {
      EXPECT_EQ(res.Err.Text(), row.error);
      EXPECT_TRUE(res.Err.Is(zarnbus::ErrPackage));
      // Both faulty reports begin with the address byte 1, so one pattern fits the 64-byte and the
      // one-byte report.
      EXPECT_EQ(Log().Count("WARN: rx: package error: [1"), 1);
    }
    link->Close();
  }
  // The log was cleared at the start of each row, so this looks at the last one: a report that
  // cannot be decoded is not compared by sequence number.
  EXPECT_EQ(Log().Count("[SER-A] seq number error"), 0);

  Log().Clear();
  Load(OneHub(R"({"kind": "wrong_seq"})"));
  auto link = OpenLink("hub-a");
  ASSERT_TRUE(link);
  ASSERT_FALSE(link->Transfer(Discover(1)).Err);
  // The request stands to the left of the arrow and the answer to the right, with sequence 1
  // against 2. The end of the line is checked separately below, because the checksum between them
  // is not pinned.
  EXPECT_EQ(Log().Count("DEBUG: [SER-A] seq number error: 'cmd: 1 (Discover), seq: 1, len: 0, "
                        "data: [], crc: 0' <-> "
                        "'&{status: 0 (Ok), seq: 2, len: 6, data: [1 120 86 52 18 2], crc: "),
            1);
  EXPECT_EQ(Log().Count(" <nil>}'"), 1);
}

// A checksum mismatch does not cost the answer, but each one is told with the hub, the command
// and how many there were on this hub, so that a noisy cable shows in the log.
TEST_F(ZarnbusUsbTest, ChecksumMismatchesAreCountedAndTold) {
  Log().Clear();
  // The fault hits two requests while the loop sends three, so the last answer comes with a good
  // checksum.
  Load(OneHub(R"({"kind": "bad_crc", "cmd": 1, "count": 2})"));
  auto link = OpenLink("hub-a");
  ASSERT_TRUE(link);
  for (std::uint8_t seq = 1; seq <= 3; ++seq) {
    const zarnbus::RxPkgResult res = link->Transfer(Discover(seq));
    ASSERT_FALSE(res.Err) << res.Err.Text();
    ASSERT_TRUE(res.Pkg);
    // The fault spoils the checksum alone; the data is what a healthy hub would send.
    EXPECT_EQ(res.Pkg->Data, (zarnbus::Bytes{1, 0x78, 0x56, 0x34, 0x12, 2}));
  }
  const std::string told = "WARN: [SER-A] checksum mismatch in the answer to cmd 1 (Discover), ";
  EXPECT_EQ(Log().Count(told + "1 on this hub so far: the answer is used as it is"), 1);
  EXPECT_EQ(Log().Count(told + "2 on this hub so far: the answer is used as it is"), 1);
  // Exactly two lines in all: the third, good answer adds none.
  EXPECT_EQ(Log().Count("checksum mismatch"), 2);
}

TEST_F(ZarnbusUsbTest, TransfersDuringCloseFailCleanly) {
  Load(OneHub());
  auto link = OpenLink("hub-a");
  ASSERT_TRUE(link);
  // Atomic because the callback may run on the closing thread while the test runs on its own.
  std::atomic<int> callbacks{0};
  link->OnClose([&] { ++callbacks; });
  std::thread closer([&] { link->Close(); });
  // The close can fall before, during or after any of these Transfers, so the loop has no fixed
  // length and ends on the first one that finds the link closed. Masking with 3 keeps the sequence
  // number within its two bits, also when the counter wraps.
  for (std::uint8_t seq = 0;; ++seq) {
    zarnbus::RxPkgResult res = link->Transfer(Discover(seq & 3));
    if (!res.Err) continue;
    if (res.Err.Text() == "hid device closed") break;
    // "rx timeout" only when a loaded machine kept the simulated hub from answering in time.
    EXPECT_EQ(res.Err.Text(), "rx timeout");
  }
  // Joining first makes sure that the first Close has finished, so the next one meets a link that
  // is already closed.
  closer.join();
  link->Close();  // closed already: returns at once
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(hubsim_open_handles("hub-a"), 0u);
}

TEST_F(ZarnbusUsbTest, UnplugDuringTransfer) {
  Load(OneHub(R"({"kind": "no_answer", "cmd": 1})"));
  auto link = OpenLink("hub-a");
  ASSERT_TRUE(link);
  std::atomic<int> callbacks{0};
  support::Signal closed;
  link->OnClose([&] {
    ++callbacks;
    closed.Close();
  });
  zarnbus::RxPkgResult res;
  std::thread transfer([&] { res = link->Transfer(Discover(1)); });
  // Waiting for the hub to count the request puts the unplug inside the Transfer's wait for an
  // answer, not before its write.
  ASSERT_TRUE(WaitUntil([] { return hubsim_request_count("hub-a") == 1; }));
  ASSERT_EQ(hubsim_set_plugged("hub-a", 0), 0);
  // The other thread writes res, so it may be read only after the join.
  transfer.join();
  // The waiting caller is told of a time-out even though the hub has gone; the disconnect itself
  // shows in the log and in the closing of the link.
  EXPECT_EQ(res.Err.Text(), "rx timeout");
  // The link may still be closing when the Transfer returns, so the callback, the open state and
  // the device handle are each waited for.
  ASSERT_TRUE(closed.Wait(support::After(std::chrono::seconds(20))));
  EXPECT_TRUE(WaitUntil([&] { return !link->IsOpen(); }));
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(Log().Count("ERROR: [SER-A] hidapi: device disconnected, close loop"), 1);
  EXPECT_EQ(link->Transfer(Discover(2)).Err.Text(), "hid device closed");
  EXPECT_TRUE(WaitUntil([] { return hubsim_open_handles("hub-a") == 0; }));
}

TEST_F(ZarnbusUsbTest, IdleLinkDropsReportsAndNoticesTheUnplug) {
  // A hub that keeps sending reports nobody asked for, then goes away while nothing is asked.
  Load(OneHub(R"({"kind": "unsolicited", "every_ms": 10})"));
  auto link = OpenLink("hub-a");
  ASSERT_TRUE(link);
  // A plain int is enough here because the callback is expected on this thread, inside the call to
  // CheckIdle.
  int callbacks = 0;
  link->OnClose([&] { ++callbacks; });
  ASSERT_TRUE(WaitUntil([&] {
    link->CheckIdle();
    return Log().Count("unclaimed report dropped") >= 2;
  }));
  // Dropping unasked reports must not count as a failure of the link.
  EXPECT_TRUE(link->IsOpen());
  EXPECT_EQ(callbacks, 0);

  ASSERT_EQ(hubsim_set_plugged("hub-a", 0), 0);
  // One look has to be enough: the checks below follow without waiting, so the link must be closed
  // and the callback run when CheckIdle returns.
  link->CheckIdle();
  EXPECT_FALSE(link->IsOpen());
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(Log().Count("ERROR: [SER-A] hidapi: device disconnected, close loop"), 1);
  EXPECT_EQ(hubsim_open_handles("hub-a"), 0u);
  // Neither call may run the callback a second time on a closed link.
  link->CheckIdle();
  link->Close();
  EXPECT_EQ(callbacks, 1);
}

TEST_F(ZarnbusUsbTest, OpenComplainsOnlyWhenClosed) {
  Load(OneHub());
  auto link = OpenLink("hub-a");
  ASSERT_TRUE(link);
  // Opening a link that is open already changes nothing and logs no complaint.
  link->Open();
  EXPECT_TRUE(link->IsOpen());
  EXPECT_EQ(Log().Count("can't be opened"), 0);
  link->Close();
  // Closing is final: a closed link stays closed, and a new one is needed to reach the hub again.
  link->Open();
  EXPECT_FALSE(link->IsOpen());
  EXPECT_EQ(Log().Count("ERROR: ZarnbusUsb can't be opened if already closed"), 1);
}

TEST_F(ZarnbusUsbTest, HubFailingBeforeACallbackClosesWithoutOne) {
  // Zero exchanges means that the very first read fails, so the idle check closes the link before
  // a session has stored its callback.
  Load(OneHub(R"({"kind": "read_error", "after_exchanges": 0})"));
  auto link = OpenLink("hub-a");
  ASSERT_TRUE(link);
  link->CheckIdle();
  ASSERT_FALSE(link->IsOpen());
  auto session = zarnbus::CreateZarnbus(link);
  EXPECT_EQ(Log().Count("ERROR: ZarnbusUsb can't be opened if already closed"), 1);
  // The link closed before this session existed, so nothing signals Disconnected. A caller waiting
  // on that signal alone would not notice; the failing Discover is what reveals the closed link.
  EXPECT_FALSE(session->Disconnected().IsClosed());
  auto discover = session->Discover();
  ASSERT_FALSE(discover.ok());
  EXPECT_EQ(discover.error().Text(), "hid device closed");
}

}  // namespace
