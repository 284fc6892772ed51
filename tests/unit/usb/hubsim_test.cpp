// The simulated hub, driven through the hidapi functions exactly as a host drives a real one.
// Frames are written out as bytes here rather than built with any protocol code.

#include "hubsim.h"

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame.hpp"
#include "scenario.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A request frame with a correct CRC: address 1, `cmd`, `seq`, `data`.
Bytes Frame(std::uint8_t cmd, std::uint8_t seq, Bytes data = {}) {
  // The second byte packs three fields: the command in bits 0 to 4, 0x20 when data follows, and
  // the sequence number in bits 6 and 7. Frame(9, 1, {1}) gives 9 | 0x40 | 0x20 = 0x69. Only
  // sequence numbers 0 to 3 fit; the cast drops higher bits.
  Bytes f{1, static_cast<std::uint8_t>(cmd | (seq << 6) | (data.empty() ? 0 : 0x20))};
  // The length byte exists only when there is data, so a request without data is three bytes long
  // and one with three data bytes is seven.
  if (!data.empty()) {
    f.push_back(static_cast<std::uint8_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
  }
  // The checksum covers every byte before it, so it has to be appended last.
  f.push_back(hubsim::Crc8(f.data(), f.size()));
  return f;
}

// One read result with accessors for the answer layout: address, status byte, length, data, CRC.
// The accessors do not look at n. After a read that delivered nothing the bytes are still 0xEE,
// which would pass for status 14 and sequence 3, so check n first.
struct Report {
  int n = 0;  // what hid_read_timeout returned
  Bytes bytes;
  std::uint8_t status() const { return bytes[1] & 0x1F; }
  std::uint8_t seq() const { return bytes[1] >> 6; }
  Bytes data() const { return Bytes(bytes.begin() + 3, bytes.begin() + 3 + bytes[2]); }
  // The CRC sits right behind the data: with a length of 6 it is byte 9 and covers bytes 0 to 8.
  // The length must be at most 60 for that index to stay inside the 64-byte buffer.
  bool crc_ok() const { return hubsim::Crc8(bytes.data(), 3u + bytes[2]) == bytes[3u + bytes[2]]; }
};

Report Read(hid_device* dev, int timeout_ms = 2000) {
  Report r;
  // Filling with 0xEE instead of zero lets a test tell padding that was really delivered as 0 from
  // bytes the read never touched.
  r.bytes.assign(64, 0xEE);
  r.n = hid_read_timeout(dev, r.bytes.data(), r.bytes.size(), timeout_ms);
  return r;
}

// Returns whichever report comes next, without matching its sequence number to the request, so a
// report left over from earlier would be returned here. The write is checked with EXPECT because
// gtest's ASSERT macros need a function returning void.
Report Exchange(hid_device* dev, const Bytes& frame) {
  EXPECT_EQ(hid_write(dev, frame.data(), frame.size()), static_cast<int>(frame.size()));
  return Read(dev);
}

std::wstring ErrorText(hid_device* dev) {
  const wchar_t* e = hid_error(dev);
  // A std::wstring must not be built from a null pointer, so a missing error text becomes an empty
  // one.
  return e == nullptr ? L"" : e;
}

// Reads four bytes, lowest first, as an IEEE float: 00 00 A0 41 becomes 0x41A00000, which is 20.0.
// The top byte is widened before its shift so that it cannot land in the sign bit of an int.
float FloatAt(const Bytes& b, std::size_t at) {
  std::uint32_t bits = static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
                       (static_cast<std::uint32_t>(b[at + 3]) << 24);
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The tests derive their expected bytes from these values; the serial 4660, for one, is 0x1234.
// Two tests also edit this text by searching for exact pieces of it, the hub serial and the
// conversion time, so changing their spelling or spacing means changing those searches too.
const char* kOneHub = R"({"hubs": [{
  "path": "sim-1", "serial": "HUB-1",
  "sensor": {
    "serial": 4660, "class": 2, "name": "Clima", "conversion_time_ms": 0,
    "sw_desc": "firmware",
    "bootloader": {"sw_number": 5, "sw_minor": 2, "sw_major": 1, "desc": "boot"},
    "channels": [
      {"symbol": "T", "name": "Temperature", "unit": "C", "digits": 2, "mode": 1,
       "value": {"type": "ramp", "start": 20, "step": 0.5}},
      {"symbol": "H", "name": "Humidity", "unit": "%", "display": 17, "value": "nan"}]}}]})";

// Keeps the handles from Open so that TearDown can close them even when a test ends early. A test
// that closes such a handle itself must also clear opened_, or the handle would be closed twice.
class HubsimTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only Load; the calling test goes on unless it checks for the
  // failure.
  void Load(const char* json) { ASSERT_EQ(hubsim_load_scenario(json), 0) << hubsim_last_error(); }
  hid_device* Open(const char* path = "sim-1") {
    hid_device* d = hid_open_path(path);
    EXPECT_NE(d, nullptr);
    if (d) opened_.push_back(d);
    return d;
  }
  void TearDown() override {
    for (hid_device* d : opened_) hid_close(d);
    // The loaded scenario outlives the fixture object, so an empty one is loaded to leave no hubs
    // behind for the next test.
    hubsim_load_scenario(R"({"hubs": []})");
  }
  std::vector<hid_device*> opened_;
};

TEST(HubsimFrame, CrcAndRequestDecoding) {
  const char* check = "123456789";
  // A fixed value is needed here because Frame and crc_ok both call this same Crc8: they would
  // still agree with each other if its result changed.
  EXPECT_EQ(hubsim::Crc8(reinterpret_cast<const std::uint8_t*>(check), 9), 0xDF);

  // 0x41 is sequence 1 in the top two bits, no data flag, command 1.
  const Bytes discover{0x01, 0x41, 0x67};
  hubsim::Decoded d = hubsim::DecodeRequest(discover.data(), discover.size());
  EXPECT_EQ(d.result, hubsim::DecodeResult::kOk);
  EXPECT_EQ(d.request.cmd, 1);
  EXPECT_EQ(d.request.seq, 1);

  // 0xA4 is 10 1 00100 in binary: sequence 2, data flag set, command 4. The next byte announces
  // three data bytes.
  const Bytes description{0x01, 0xA4, 0x03, 0x00, 0x00, 0x00, 0x66};
  d = hubsim::DecodeRequest(description.data(), description.size());
  EXPECT_EQ(d.result, hubsim::DecodeResult::kOk);
  EXPECT_EQ(d.request.cmd, 4);
  EXPECT_EQ(d.request.seq, 2);
  EXPECT_EQ(d.request.data, (Bytes{0, 0, 0}));

  Bytes corrupt = description;
  // Flipping a bit in the data leaves the header and length valid, so the checksum is the only
  // thing that can reject the frame.
  corrupt[4] ^= 1;
  EXPECT_EQ(hubsim::DecodeRequest(corrupt.data(), corrupt.size()).result,
            hubsim::DecodeResult::kBadCrc);
  // Five bytes end inside the announced data; a length of 3 needs seven bytes in all.
  EXPECT_EQ(hubsim::DecodeRequest(description.data(), 5).result, hubsim::DecodeResult::kMalformed);
}

TEST(HubsimScenario, RejectsMistakesWithTheirPlace) {
  struct Row {
    const char* name;
    const char* json;
    const char* error;
  };
  // Each message names the place as a path with indexes from zero, so the second hub is hubs[1].
  // The vendor id 70000 is above 65535, the largest 16-bit value.
  const Row rows[] = {
      {"not json", "{", "parse error"},
      {"unknown key", R"({"hubs": [{"path": "a", "seriall": "x"}]})",
       "hubs[0]: unknown key \"seriall\""},
      {"missing path", R"({"hubs": [{}]})", "hubs[0].path: is required"},
      {"duplicate path", R"({"hubs": [{"path": "a"}, {"path": "a"}]})",
       "hubs[1].path: \"a\" given twice"},
      {"bad fault", R"({"hubs": [{"path": "a", "faults": [{"kind": "explode"}]}]})",
       "hubs[0].faults[0].kind: unknown fault kind \"explode\""},
      {"id out of range", R"({"hubs": [{"path": "a", "vendor_id": 70000}]})",
       "hubs[0].vendor_id: must be an integer"},
      {"bad source",
       R"({"hubs": [{"path": "a", "sensor": {"channels": [{"value": {"type": "saw"}}]}}]})",
       "hubs[0].sensor.channels[0].value.type"},
      {"every zero", R"({"hubs": [{"path": "a", "faults": [{"kind": "bad_crc", "every": 0}]}]})",
       "hubs[0].faults[0].every: must be 1 or more"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hubsim::Scenario sc;
    std::string err;
    EXPECT_FALSE(hubsim::ParseScenario(row.json, sc, err));
    // Looks for a part of the message only, so a row may pin just the place and leave the rest of
    // the wording free.
    EXPECT_NE(err.find(row.error), std::string::npos) << err;
  }
}

TEST(HubsimScenario, ExamplesParse) {
  for (const char* name : {"one-hub.json", "three-hubs.json", "faulty-hub.json"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(HUBSIM_SCENARIO_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    hubsim::Scenario sc;
    std::string err;
    EXPECT_TRUE(hubsim::ParseScenario(text.str(), sc, err)) << err;
    // A file that could not be opened would leave the text empty; asking for at least one hub
    // makes sure that something was really read.
    EXPECT_FALSE(sc.hubs.empty());
  }
}

TEST_F(HubsimTest, EnumeratesPluggedHubsWithTheirIds) {
  Load(R"({"hubs": [
    {"path": "p1", "serial": "S1", "release": 258, "interface": 2},
    {"path": "p2", "serial": "S2", "product": "Other", "manufacturer": "Ünï"},
    {"path": "p3", "serial": "S3", "plugged": false},
    {"path": "p4", "vendor_id": 1, "product_id": 2}]})");
  // Hubs that give no ids are found under this pair. The list leaves out p3, which is not plugged
  // in, and p4, which has ids of its own.
  hid_device_info* list = hid_enumerate(0x0483, 0xA364);
  std::vector<std::string> paths;
  for (hid_device_info* i = list; i; i = i->next) paths.push_back(i->path);
  EXPECT_EQ(paths, (std::vector<std::string>{"p1", "p2"}));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->vendor_id, 0x0483);
  EXPECT_EQ(list->product_id, 0xA364);
  EXPECT_EQ(list->release_number, 258);
  EXPECT_EQ(list->interface_number, 2);
  EXPECT_EQ(list->bus_type, HID_API_BUS_USB);
  EXPECT_EQ(std::wstring(list->serial_number), L"S1");
  EXPECT_EQ(std::wstring(list->product_string), L"Tk9");
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(std::wstring(list->next->product_string), L"Other");
  // The scenario gives the name in UTF-8 and hidapi hands out wide strings, so this checks the
  // conversion of characters outside ASCII.
  EXPECT_EQ(std::wstring(list->next->manufacturer_string), L"\u00dcn\u00ef");
  hid_free_enumeration(list);

  // Zero matches any vendor or product id, so p4 joins p1 and p2, while the unplugged p3 stays
  // hidden.
  list = hid_enumerate(0, 0);
  int n = 0;
  for (hid_device_info* i = list; i; i = i->next) ++n;
  EXPECT_EQ(n, 3);
  hid_free_enumeration(list);

  EXPECT_EQ(hid_open_path("p3"), nullptr);
  EXPECT_EQ(hid_open_path("nowhere"), nullptr);
}

TEST_F(HubsimTest, AnswersDiscoverInAFullReport) {
  Load(kOneHub);
  hid_device* dev = Open();
  Report r = Exchange(dev, Frame(1, 1));
  ASSERT_EQ(r.n, 64);
  EXPECT_EQ(r.bytes[0], 1);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.seq(), 1);
  EXPECT_TRUE(r.crc_ok());
  // The serial 4660 is 0x1234 and travels lowest byte first as 34 12 00 00; the last byte is the
  // class, 2.
  EXPECT_EQ(r.data(), (Bytes{1, 0x34, 0x12, 0, 0, 2}));
  EXPECT_EQ(r.bytes[63], 0);  // padding

  // Another address gets no answer; a corrupted frame gets a CRC error; an unknown command a
  // command error.
  EXPECT_EQ(hid_write(dev, Bytes{2, 0x41, 0x00}.data(), 3), 3);
  // hid_read_timeout returns 0 when the time passes without a report and -1 on an error, so this
  // is silence, not a failure.
  EXPECT_EQ(Read(dev, 20).n, 0);
  Bytes bad = Frame(1, 2);
  // XOR with a non-zero value changes the CRC byte whatever it was, so the frame is certain to be
  // wrong.
  bad.back() ^= 0x55;
  EXPECT_EQ(Exchange(dev, bad).status(), 15);
  EXPECT_EQ(Exchange(dev, Frame(7, 3)).status(), 13);
  // All four writes count as requests, including the one for another address that got no answer.
  EXPECT_EQ(hubsim_request_count("sim-1"), 4u);
}

// Reads a whole object with the multi-part protocol; returns the parts' payloads joined.
Bytes ReadObject(hid_device* dev, Bytes head, int* parts) {
  // Each request carries the head and a 16-bit offset, low byte first; a one-byte head goes out as
  // command 4, a longer one as command 5. Each answer starts with a two-byte count of what remains
  // from that offset, its own payload included.
  Bytes out;
  std::uint16_t offset = 0;
  *parts = 0;
  for (;;) {
    Bytes data = head;
    data.push_back(static_cast<std::uint8_t>(offset & 0xFF));
    data.push_back(static_cast<std::uint8_t>(offset >> 8));
    Report r = Exchange(dev, Frame(head.size() == 1 ? 4 : 5, 0, data));
    EXPECT_EQ(r.status(), 0);
    Bytes d = r.data();
    EXPECT_GE(d.size(), 2u);
    // A 64-byte report has room for 60 data bytes besides address, status, length and CRC.
    EXPECT_LE(d.size(), 60u);
    ++*parts;
    const std::size_t remaining = d[0] | (d[1] << 8);
    out.insert(out.end(), d.begin() + 2, d.end());
    // The part is the last one when its payload covers all that remained. The limit on parts ends
    // the loop if the count never runs down.
    if (remaining <= d.size() - 2 || *parts > 100) return out;
    // The offset moves by the payload alone; the two count bytes are not part of the object.
    offset = static_cast<std::uint16_t>(offset + d.size() - 2);
  }
}

TEST_F(HubsimTest, MultiPartReadsComeInSmallParts) {
  Load(kOneHub);
  hid_device* dev = Open();
  int parts = 0;
  const Bytes desc = ReadObject(dev, {0x00}, &parts);
  // Texts are preceded by their length. The bootloader's number, minor and major appear as 16-bit
  // values, low byte first: 5 0, 2 0, 1 0.
  const Bytes want_desc{
      0, 0,   0,   1,   0,   0,   0,   0,   0,   0,    0,  0,  // versions, hw config, prod data
      8, 'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e', 0x0F, 11, 5, 0, 2, 0, 1, 0, 4, 'b', 'o', 'o', 't'};
  EXPECT_EQ(desc, want_desc);
  EXPECT_EQ(parts, 1);

  const Bytes cls = ReadObject(dev, {0x02, 0x01}, &parts);
  EXPECT_EQ(parts, 1);
  ASSERT_GE(cls.size(), 22u);
  EXPECT_EQ(cls[2], 2);  // channels
  // The pieces are split where a hex escape would otherwise swallow the next letter: "\x01C" would
  // be read as a single character. The comparison subtracts one from sizeof for the closing zero
  // byte.
  static const char kTail[] =
      "\x05"
      "Clima"
      "\x01T\x01H"
      "\x0bTemperature\x08Humidity"
      "\x01"
      "C"
      "\x01%"
      "\x0a\x11";
  EXPECT_EQ(std::string(cls.begin() + 21, cls.end()), std::string(kTail, sizeof kTail - 1));

  // With 5 payload bytes per part the same record takes ceil(57 / 5) parts.
  std::string small(kOneHub);
  // The 17 is the exact length of the text searched for. If kOneHub no longer contained it, find
  // would return npos and replace would throw.
  small.replace(small.find("\"serial\": \"HUB-1\""), 17, "\"serial\": \"HUB-1\", \"part_size\": 5");
  Load(small.c_str());
  hid_close(dev);
  opened_.clear();
  dev = Open();
  EXPECT_EQ(ReadObject(dev, {0x02, 0x01}, &parts), cls);
  // Adding 4 before the division rounds up. The record has 21 bytes before the tail and 37 in it,
  // so (58 + 4) / 5 gives 12 parts.
  EXPECT_EQ(parts, static_cast<int>((cls.size() + 4) / 5));
}

TEST_F(HubsimTest, ReadingsFollowTheConversion) {
  std::string slow(kOneHub);
  // A minute is far longer than the exchanges below take, so the conversion is sure to be still
  // running when they look at it.
  slow.replace(slow.find("\"conversion_time_ms\": 0"), 23, "\"conversion_time_ms\": 60000");
  Load(slow.c_str());
  hid_device* dev = Open();
  Report r = Exchange(dev, Frame(9, 1, {1}));
  // One byte with counter and flags, then a four-byte float for each of the two channels, at
  // offsets 1 and 5.
  ASSERT_EQ(r.data().size(), 9u);
  EXPECT_EQ(r.data()[0], 0x00);  // counter 0, no flags
  EXPECT_FLOAT_EQ(FloatAt(r.data(), 1), 20.0f);
  EXPECT_TRUE(std::isnan(FloatAt(r.data(), 5)));
  EXPECT_EQ(Exchange(dev, Frame(12, 2)).status(), 0);
  r = Exchange(dev, Frame(9, 3, {1}));
  EXPECT_EQ(r.data()[0], 0x10);                        // ConversionActive while the minute runs
  EXPECT_EQ(Exchange(dev, Frame(12, 0)).status(), 5);  // busy: not ready

  Load(kOneHub);  // conversion time 0
  hid_close(dev);
  opened_.clear();
  dev = Open();
  // Seventeen rounds are enough to pass the wrap: round 16 reads counter 0 and round 17 reads 1.
  // The ramp does not wrap and reaches 20 + 0.5 * 16 = 28.
  for (std::uint8_t i = 1; i <= 17; ++i) {
    EXPECT_EQ(Exchange(dev, Frame(12, i & 3)).status(), 0);
    r = Exchange(dev, Frame(9, i & 3, {1}));
    EXPECT_EQ(r.data()[0], i & 0x0F);  // the counter wraps at 16
    EXPECT_FLOAT_EQ(FloatAt(r.data(), 1), 20.0f + 0.5f * static_cast<float>(i - 1));
  }
}

TEST_F(HubsimTest, FaultsShapeTheAnswers) {
  struct Row {
    const char* name;
    const char* fault;
    int n;       // expected read result for a Discover
    int status;  // expected status, -1: not looked at
    bool crc_ok;
    int seq;
  };
  // Every row sends a Discover with sequence 1, so an untouched answer has sequence 1 and
  // wrong_seq shows as 2. A fault bound to command 9, or one that spares the first request, must
  // leave this answer intact.
  const Row rows[] = {
      {"no answer", R"({"kind": "no_answer"})", 0, -1, false, 0},
      {"bad crc", R"({"kind": "bad_crc"})", 64, 0, false, 1},
      {"wrong seq", R"({"kind": "wrong_seq"})", 64, 0, true, 2},
      {"status", R"({"kind": "status", "cmd": 1, "status": 14})", 64, 14, true, 1},
      {"status other cmd", R"({"kind": "status", "cmd": 9, "status": 14})", 64, 0, true, 1},
      {"spared", R"({"kind": "bad_crc", "after": 1})", 64, 0, true, 1},
      {"short", R"({"kind": "short_frame", "length": 1})", 1, -1, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string json =
        std::string(R"({"hubs": [{"path": "sim-1", "faults": [)") + row.fault + "]}]}";
    Load(json.c_str());
    hid_device* dev = hid_open_path("sim-1");
    ASSERT_NE(dev, nullptr);
    const Bytes f = Frame(1, 1);
    ASSERT_EQ(hid_write(dev, f.data(), f.size()), 3);
    // Where silence is expected the whole wait is spent, so it is kept short.
    Report r = Read(dev, row.n == 0 ? 30 : 2000);
    EXPECT_EQ(r.n, row.n);
    // Only a full report is decoded; after a shorter read the rest of the buffer is still filler.
    if (row.n == 64) {
      if (row.status >= 0) {
        EXPECT_EQ(r.status(), row.status);
      }
      EXPECT_EQ(r.crc_ok(), row.crc_ok);
      EXPECT_EQ(r.seq(), row.seq);
    }
    hid_close(dev);
  }

  Load(R"({"hubs": [{"path": "sim-1", "faults": [{"kind": "long_frame"}]}]})");
  hid_device* dev = Open();
  Report r = Exchange(dev, Frame(1, 1));
  EXPECT_EQ(r.bytes[1] & 0x20, 0x20);
  // With a length of 62 the CRC would be byte 65, past the end of a 64-byte report. The raw bytes
  // are examined because data() and crc_ok() would follow that length.
  EXPECT_GE(r.bytes[2], 62);

  // A late answer comes after its delay, and a count limits a fault to its first hits.
  Load(R"({"hubs": [{"path": "sim-1", "faults": [{"kind": "delay", "delay_ms": 150, "count": 1},
                                                 {"kind": "unsolicited", "cmd": 12}]}]})");
  hid_close(dev);
  opened_.clear();
  dev = Open();
  const Bytes f = Frame(1, 1);
  ASSERT_EQ(hid_write(dev, f.data(), f.size()), 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(dev, 10).n, 0);
  EXPECT_EQ(Read(dev, 5000).n, 64);
  // The clock starts only after the write has returned, when part of the 150 ms may already be
  // gone, hence the slightly lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  EXPECT_EQ(Exchange(dev, Frame(1, 2)).seq(), 2);  // no longer delayed
  EXPECT_EQ(Exchange(dev, Frame(12, 3)).seq(), 3);
  r = Read(dev);  // the unsolicited report behind the Trigger's answer
  EXPECT_EQ(r.n, 64);
  EXPECT_EQ(r.seq(), 0);
}

TEST_F(HubsimTest, EveryNthMatchingRequestIsHitPerPlugIn) {
  // Past the two spared Discovers every third one is hit, three times at most; the Triggers in
  // between do not match and do not count.
  Load(R"({"hubs": [{"path": "sim-1", "faults": [
    {"kind": "bad_crc", "cmd": 1, "after": 2, "every": 3, "count": 3}]}]})");
  auto bad_discovers = [this](int n) {
    hid_device* dev = Open();
    std::vector<int> bad;
    for (int i = 1; i <= n; ++i) {
      const auto seq = static_cast<std::uint8_t>(i & 3);
      if (!Exchange(dev, Frame(1, seq)).crc_ok()) bad.push_back(i);
      EXPECT_TRUE(Exchange(dev, Frame(12, seq)).crc_ok());
    }
    return bad;
  };
  // After two spared Discovers, every third one is 5, 8, 11 and 14; the count of 3 is used up at
  // 11, so 14 passes.
  EXPECT_EQ(bad_discovers(16), (std::vector<int>{5, 8, 11}));

  // A new plugging-in counts afresh.
  ASSERT_EQ(hubsim_set_plugged("sim-1", 0), 0);
  ASSERT_EQ(hubsim_set_plugged("sim-1", 1), 0);
  // Had the old counts survived, the limit of three hits would already be spent and no Discover
  // would fail.
  EXPECT_EQ(bad_discovers(6), (std::vector<int>{5}));

  // Opens are counted the same way.
  Load(R"({"hubs": [{"path": "sim-1", "faults": [{"kind": "open_fails", "every": 2}]}]})");
  std::vector<bool> opened;
  for (int i = 0; i < 5; ++i) {
    hid_device* dev = hid_open_path("sim-1");
    opened.push_back(dev != nullptr);
    if (dev != nullptr) hid_close(dev);
  }
  EXPECT_EQ(opened, (std::vector<bool>{true, false, true, false, true}));
}

TEST_F(HubsimTest, UnplugFailsReadsAndPlugInComesBackFresh) {
  Load(kOneHub);
  hid_device* dev = Open();
  EXPECT_EQ(hubsim_open_handles("sim-1"), 1u);
  EXPECT_EQ(hubsim_set_plugged("sim-1", 0), 0);
  // Without the early end this read would hold the test for a minute.
  EXPECT_EQ(Read(dev, 60000).n, -1);  // a long wait ends at once
  EXPECT_EQ(ErrorText(dev), L"device disconnected");
  EXPECT_EQ(hid_write(dev, Frame(1, 1).data(), 3), -1);
  EXPECT_EQ(hid_enumerate(0, 0), nullptr);
  EXPECT_EQ(hid_open_path("sim-1"), nullptr);

  EXPECT_EQ(hubsim_set_plugged("sim-1", 1), 0);
  hid_device_info* list = hid_enumerate(0, 0);
  ASSERT_NE(list, nullptr);
  hid_free_enumeration(list);
  hid_device* again = Open();
  EXPECT_EQ(Exchange(again, Frame(1, 1)).status(), 0);
  // The attempt made while the hub was unplugged is not counted, and the count carries on across
  // the replugging.
  EXPECT_EQ(hubsim_open_count("sim-1"), 2u);
  EXPECT_EQ(hubsim_set_plugged("nowhere", 0), -1);
}

TEST_F(HubsimTest, ReadErrorsAndOpenFailures) {
  Load(R"({"hubs": [{"path": "sim-1", "faults": [{"kind": "read_error", "after_exchanges": 1}]},
                    {"path": "sim-2",
                     "faults": [{"kind": "read_error", "after_ms": 50, "unplug": false}]},
                    {"path": "sim-3", "faults": [{"kind": "open_fails", "count": 2}]}]})");
  hid_device* dev = Open("sim-1");
  EXPECT_EQ(Exchange(dev, Frame(1, 1)).n, 64);
  // The fault allows one exchange; the next read fails and, unless "unplug" is false, takes the
  // hub off the bus.
  EXPECT_EQ(Read(dev).n, -1);
  EXPECT_EQ(ErrorText(dev), L"device disconnected");
  hid_device_info* list = hid_enumerate(0, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->path, "sim-2");  // sim-1 has left the bus
  hid_free_enumeration(list);

  dev = Open("sim-2");
  EXPECT_EQ(Read(dev, 60000).n, -1);  // ends at its 50 ms mark
  Open("sim-2");                      // still attached

  EXPECT_EQ(hid_open_path("sim-3"), nullptr);
  EXPECT_EQ(hid_open_path("sim-3"), nullptr);
  Open("sim-3");
  // Failed and successful opens are counted apart.
  EXPECT_EQ(hubsim_failed_open_count("sim-3"), 2u);
  EXPECT_EQ(hubsim_open_count("sim-3"), 1u);
}

}  // namespace
