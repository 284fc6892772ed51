/*
 * Checks MQTT packet encoding, the cutting of a byte stream into frames, packet decoding and the
 * topic rules against literal bytes and exact error texts. Packets are written as hex: Hex turns
 * encoder output into text to compare, and Bytes turns hex into input for NextFrame or
 * PeekPublishHead. The packet decoders take a Frame, so their input first passes through NextFrame
 * by way of FrameOf. Most tests walk a table of rows, with SCOPED_TRACE naming the failing one,
 * and an empty expected error stands for success. Decoded results can point into the input, so the
 * input string must stay alive while such views are read.
 */
#include "mqtt/packet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace mqtt {
namespace {

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned char because a plain char may be signed: 0xc0 would then be
  // negative and c >> 4 would index before the start of digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Bytes(std::string_view hex) {
  std::string out;
  // Two digits make one byte, so "d000" gives 2 bytes. The i + 1 bound means a lone last digit is
  // dropped without notice, so a hex literal with an odd digit count yields a shorter packet. A
  // pair that does not start with a hex digit makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(PacketEncode, ConnectCarriesOnlyTheCredentialsTheRuleAllows) {
  struct Row {
    const char* name;
    ConnectPacket p;
    const char* hex;
  };
  // Adjacent string literals are joined, so a split in the hex is only for reading. In the first
  // row 0e is the remaining length: 2 + 4 for the protocol name, 1 level, 1 flags, 2 keep-alive, 2
  // + 2 for the id, 14 in all. The flags byte follows the level: 02 is clean session, 80 user, 40
  // password, 04 will, 08 will QoS 1 and 20 will retain, so the full row has 80 + 40 + 20 + 08 +
  // 04 = ec. A password without a user must give the same bytes as no credentials.
  const std::vector<Row> rows = {
      {"3.1.1, no credentials, clean off", {4, false, 30, "id", false, "", false, ""},
       "100e00044d5154540400001e00026964"},
      {"clean session", {4, true, 30, "id", false, "", false, ""},
       "100e00044d5154540402001e00026964"},
      {"user and password", {4, false, 30, "id", true, "u", true, "pw"},
       "101500044d51545404c0001e000269640001750002" "7077"},
      {"password without user is dropped", {4, false, 30, "id", false, "", true, "pw"},
       "100e00044d5154540400001e00026964"},
      {"user only", {4, false, 30, "id", true, "u", false, ""},
       "101100044d5154540480001e0002696400017" "5"},
      {"empty client id", {4, false, 30, "", false, "", false, ""},
       "100c00044d5154540400001e0000"},
      {"MQTT 3.1", {3, false, 30, "id", false, "", false, ""},
       "101000064d514973647003" "00001e00026964"},
      // The will goes between the client id and the user name; its QoS in bits 3-4.
      {"will, retained, QoS 1, with credentials",
       {4, false, 30, "id", true, "u", true, "pw", true, "s", "off", 1, true},
       "101d00044d51545404ec001e00026964" "000173" "00036f6666" "000175" "00027077"},
      {"will at QoS 0, not retained",
       {4, false, 30, "id", false, "", false, "", true, "s", "", 0, false},
       "101300044d5154540404001e00026964" "000173" "0000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    EXPECT_TRUE(EncodeConnect(out, row.p).IsOk());
    EXPECT_EQ(Hex(out), row.hex);
  }
}

TEST(PacketEncode, OtherPackets) {
  std::string out;
  // The remaining length 07 is 2 length bytes, 3 for "a/b" and 2 for "hi". At QoS 0 no packet id
  // is written, so the payload follows the topic directly.
  EXPECT_TRUE(EncodePublish(out, {"a/b", "hi", 0, false, false, 0}).IsOk());
  EXPECT_EQ(Hex(out), "3007000361" "2f62" "6869");
  out.clear();
  // The low half of 3b holds the flags: 8 for dup, 2 for QoS 1 shifted left by one, and 1 for
  // retain. The id 0x0102 has two different bytes, so a swapped byte order would show.
  EXPECT_TRUE(EncodePublish(out, {"t", "", 1, true, true, 0x0102}).IsOk());
  EXPECT_EQ(Hex(out), "3b050001740102");
  out.clear();
  // The packet id 0007 comes first, then each filter with its length and one QoS byte: 2 + (2 + 3
  // + 1) + (2 + 1 + 1) = 12, or 0c.
  EXPECT_TRUE(EncodeSubscribe(out, 7, {{"a/#", 0}, {"b", 1}}).IsOk());
  EXPECT_EQ(Hex(out), "820c0007" "0003612f2300" "00016201");
  out.clear();
  // These four calls share one string without clearing it, so the comparison also proves that each
  // appends. PUBREL must start with 62, not 60, because its header carries the flag bits 0010,
  // while PUBACK carries none.
  EncodeAck(out, PacketType::kPubrel, 9);
  EncodeAck(out, PacketType::kPuback, 10);
  EncodePingreq(out);
  EncodeDisconnect(out);
  EXPECT_EQ(Hex(out), "62020009" "4002000a" "c000" "e000");
}

TEST(PacketEncode, TextsTooLongForTheirLengthFieldAreRefusedNotWrapped) {
  // 65535 is the largest value a two-byte length field can hold, so this text must still encode.
  const std::string max(65535, 'x');
  const std::string over(70000, 'x');  // a wrapped length would say 4464
  // The presence flags follow from the texts being non-empty. An empty user therefore means no
  // user, which is how the row with an overlong password and no user gets an encoding without
  // error: the password is never sent, so its length must not matter.
  const auto connect = [](std::string_view id, std::string_view user, std::string_view pass) {
    return ConnectPacket{4, false, 30, id, !user.empty(), user, !pass.empty(), pass};
  };
  struct Row {
    const char* name;
    // A function per row lets one loop drive three different encoders. The lambdas capture the
    // long strings by reference, so those must be declared before the table and outlive it.
    std::function<support::Status(std::string&)> encode;
    const char* error;  // empty: encodes
  };
  const std::vector<Row> rows = {
      {"all at the limit", [&](std::string& o) { return EncodeConnect(o, connect(max, max, max)); },
       ""},
      {"id", [&](std::string& o) { return EncodeConnect(o, connect(over, "", "")); },
       "client id is 70000 bytes long, more than the 65535 bytes MQTT allows"},
      {"user", [&](std::string& o) { return EncodeConnect(o, connect("id", over, "")); },
       "user name is 70000 bytes long, more than the 65535 bytes MQTT allows"},
      {"password", [&](std::string& o) { return EncodeConnect(o, connect("id", "u", over)); },
       "password is 70000 bytes long, more than the 65535 bytes MQTT allows"},
      {"password not sent without a user",
       [&](std::string& o) { return EncodeConnect(o, connect("id", "", over)); }, ""},
      {"topic",
       [&](std::string& o) {
         return EncodePublish(o, {over, "", 0, false, false, 0});
       },
       "topic is 70000 bytes long, more than the 65535 bytes MQTT allows"},
      {"filter",
       [&](std::string& o) {
         // The overlong filter comes second on purpose of the check on out: an encoder that wrote
         // filters as it validated them would already have appended the first one.
         return EncodeSubscribe(o, 1, {{"a", 0}, {over, 0}});
       },
       "topic filter is 70000 bytes long, more than the 65535 bytes MQTT allows"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The string starts non-empty so that a refused packet can be seen to leave earlier output
    // alone, neither cleared nor extended by half a packet. Rows that encode do change it and are
    // not compared.
    std::string out = "kept";
    EXPECT_EQ(row.encode(out).Text(), row.error);
    if (*row.error != '\0') {
      EXPECT_EQ(out, "kept");
    }
  }
}

TEST(PacketEncode, RemainingLengthBoundaries) {
  struct Row {
    std::uint32_t n;
    const char* hex;
  };
  // Each byte carries 7 bits, lowest first, and its top bit says that another byte follows. So 127
  // is 7f, while 128 is 80 01: low bits 0 with the top bit set, then 1 times 128. The values sit
  // on both sides of each step in encoded size, up to the four-byte maximum.
  for (const Row& row : std::vector<Row>{{0, "00"}, {127, "7f"}, {128, "8001"}, {16383, "ff7f"},
                                          {16384, "808001"}, {2097151, "ffff7f"},
                                          {2097152, "80808001"}, {268435455, "ffffff7f"}}) {
    SCOPED_TRACE(row.n);
    std::string out;
    AppendRemainingLength(out, row.n);
    EXPECT_EQ(Hex(out), row.hex);
    // And back: a frame header with that length needs exactly that many more bytes.
    FrameResult fr = NextFrame("\x30" + out);
    // With length 0 the two header bytes are already the whole packet, so a frame comes back at
    // once.
    EXPECT_EQ(fr.status, row.n == 0 ? FrameStatus::kFrame : FrameStatus::kNeedMore);
    if (row.n > 0) {
      // The needed count covers the whole packet from its first byte, not just what is still to
      // come. For 128 it is 1 type byte + 2 length bytes + 128 = 131.
      EXPECT_EQ(fr.needed, 1 + out.size() + row.n);
    }
  }
}

TEST(NextFrame, CutsPacketsAndRejectsBadHeaders) {
  struct Row {
    const char* name;
    const char* hex;
    FrameStatus status;
    // Read by status: bytes consumed for a frame, total bytes needed for an incomplete one, and
    // not compared for a malformed one. A needed count of 0 means the size is not known yet,
    // because the length field itself is incomplete.
    std::size_t consumed_or_needed;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"empty", "", FrameStatus::kNeedMore, 0, ""},
      {"header only", "d0", FrameStatus::kNeedMore, 0, ""},
      {"pingresp", "d000", FrameStatus::kFrame, 2, ""},
      {"pingresp and more", "d000d0", FrameStatus::kFrame, 2, ""},
      {"truncated body", "200200", FrameStatus::kNeedMore, 4, ""},
      {"incomplete length", "30ff", FrameStatus::kNeedMore, 0, ""},
      {"five length bytes", "30ffffffff01", FrameStatus::kMalformed, 0,
       "malformed remaining length"},
      {"type 0", "0000", FrameStatus::kMalformed, 0, "unknown packet type 0"},
      {"type 15", "f000", FrameStatus::kMalformed, 0, "unknown packet type 15"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The byte string is a temporary that is gone after this statement, so the checks below read
    // the status, counts and error but not the frame.
    FrameResult fr = NextFrame(Bytes(row.hex));
    EXPECT_EQ(fr.status, row.status);
    if (row.status == FrameStatus::kFrame) {
      EXPECT_EQ(fr.consumed, row.consumed_or_needed);
    }
    if (row.status == FrameStatus::kNeedMore) {
      EXPECT_EQ(fr.needed, row.consumed_or_needed);
    }
    EXPECT_EQ(fr.error.Text(), row.error);
  }
}

TEST(NextFrame, RejectsPacketsAboveTheLimitBeforeTheirBodyArrives) {
  FrameResult fr = NextFrame(Bytes("30ffffff7f"), 1024);
  EXPECT_EQ(fr.status, FrameStatus::kMalformed);
  // The size reported is that of the whole packet: 268435455 from the length field plus 5 header
  // bytes. Only those 5 bytes were supplied, so the refusal cannot depend on the body.
  EXPECT_EQ(fr.error.Text(), "packet of 268435460 bytes is too large");
  // The full protocol limit is accepted (and waited for).
  fr = NextFrame(Bytes("30ffffff7f"));
  EXPECT_EQ(fr.status, FrameStatus::kNeedMore);
}

TEST(NextFrame, FeedingByteByByteFindsTheSamePacket) {
  // The first packet is 2 header bytes plus 5 of body; the bytes after it must not affect where it
  // ends.
  const std::string stream = Bytes("3205000174002a78" "d000");
  std::size_t have = 0;
  // Prefixes of 0 up to all 10 bytes are tried. If none gives a frame the loop ends with have at
  // 11, so the comparison with 7 catches a packet found too early, too late or not at all.
  for (; have <= stream.size(); ++have) {
    if (NextFrame(std::string_view(stream).substr(0, have)).status == FrameStatus::kFrame) break;
  }
  EXPECT_EQ(have, 7u);
}

// Shared by the CONNACK and PUBLISH tables, whose rows differ only in bytes and expected error.
struct DecodeRow {
  const char* name;
  const char* hex;
  const char* error;  // empty: decodes
};

// The returned frame can refer to the argument's bytes. A temporary argument lasts until the end
// of the calling expression, which is enough to decode in that same expression; reading decoded
// views later needs a named string.
Frame FrameOf(const std::string& bytes) {
  FrameResult fr = NextFrame(bytes);
  // EXPECT is used since ASSERT needs a function returning void. A failure here is reported, but
  // the frame is still returned and decoded.
  EXPECT_EQ(fr.status, FrameStatus::kFrame);
  return fr.frame;
}

// A message too large to keep is acknowledged and skipped from its head on: the head must come
// out of the first bytes alone, and a malformed head must be found there too.
TEST(PeekPublishHead, HeadBeforeThePayloadArrives) {
  // QoS 1, topic "ab", packet id 7, announcing the largest remaining length.
  const std::string head = Bytes("32ffffff7f" "00026162" "0007");
  // The head is 11 bytes: 5 of header, 4 of topic and 2 of packet id. Every shorter prefix must
  // ask for more, including those that hold the full topic but not the whole id.
  for (std::size_t n = 0; n < head.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(PeekPublishHead(head.substr(0, n)).status, FrameStatus::kNeedMore);
  }
  // The second input has payload bytes after the head, which must not change the result. The topic
  // is read while the string in the list is still alive.
  for (const std::string& in : {head, head + "payload"}) {
    const PublishHeadResult r = PeekPublishHead(in);
    ASSERT_EQ(r.status, FrameStatus::kFrame) << r.error.Text();
    EXPECT_EQ(r.head.topic, "ab");
    EXPECT_EQ(r.head.qos, 1);
    EXPECT_EQ(r.head.packet_id, 7);
    // The 6 bytes taken off are the topic length, the topic "ab" and the packet id, 2 each. The
    // packet size below instead adds the type byte and 4 length bytes.
    EXPECT_EQ(r.head.payload_size, kMaxRemainingLength - 6);
    EXPECT_EQ(r.head.packet_size, kMaxRemainingLength + 5u);
  }

  // A whole packet, QoS 0: its payload is what follows the topic.
  // The head's topic points into the bytes, which must outlive it.
  const std::string packet = Bytes("300700026162" "78797a");
  const PublishHeadResult whole = PeekPublishHead(packet);
  ASSERT_EQ(whole.status, FrameStatus::kFrame);
  EXPECT_EQ(whole.head.topic, "ab");
  // Without a packet id only the 4 topic bytes come off the remaining length: 7 - 4 = 3. The
  // packet is 2 + 7 = 9 bytes.
  EXPECT_EQ(whole.head.payload_size, 3u);
  EXPECT_EQ(whole.head.packet_size, 9u);

  // Truncated here means that the announced packet is too short, not that bytes are yet to arrive:
  // the third row claims a 9-byte topic inside a remaining length of 3, so waiting could not help.
  // The first two rows announce a huge body, yet must fail from the head alone.
  const struct {
    const char* hex;
    const char* error;
  } bad[] = {
      {"36ffffff7f000261620001", "malformed PUBLISH: QoS 3"},
      {"32ffffff7f000261620000", "malformed PUBLISH: packet id 0"},
      {"300300096162", "malformed PUBLISH: truncated topic"},
      {"30ffffffff01", "malformed remaining length"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.hex);
    // Only the status and error are read afterwards, as the head's topic would point into a string
    // that is already destroyed.
    const PublishHeadResult r = PeekPublishHead(Bytes(b.hex));
    ASSERT_EQ(r.status, FrameStatus::kMalformed);
    EXPECT_EQ(r.error.Text(), b.error);
  }
  EXPECT_EQ(PeekPublishHead(Bytes("30ffffff7f00026162"), 1000).error.Text(),
            "packet of 268435460 bytes is too large");
}

TEST(PacketDecode, Connack) {
  const std::vector<DecodeRow> rows = {
      {"accepted", "20020000", ""},
      {"session present, refused 5", "20020105", ""},
      {"bad flags", "21020000", "malformed CONNACK: bad header flags 0x01"},
      {"short", "200100", "malformed CONNACK: remaining length 1, want 2"},
      {"long", "2003000000", "malformed CONNACK: remaining length 3, want 2"},
      {"reserved ack bits", "20020200", "malformed CONNACK: bad flags 0x02"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = DecodeConnack(FrameOf(Bytes(row.hex)));
    EXPECT_EQ(r.error().Text(), row.error);
  }
  // A refusal by the server is still a well-formed packet, so decoding succeeds and the caller
  // must look at the return code. The body is 01 for the session flag, then 05 for the code.
  auto r = DecodeConnack(FrameOf(Bytes("20020105")));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->session_present);
  EXPECT_EQ(r->return_code, 5);
  EXPECT_EQ(ConnackReason(5), "not authorized");
  EXPECT_EQ(ConnackReason(4), "bad user name or password");
  EXPECT_EQ(ConnackReason(2), "identifier rejected");
}

TEST(PacketDecode, Publish) {
  // The remaining length bounds each field. In the row without an id, length 3 is used up by the 2
  // length bytes and "t", leaving nothing for the id that QoS 1 requires.
  const std::vector<DecodeRow> rows = {
      {"qos 0", "30050001746869", ""},
      {"empty payload", "3003000174", ""},
      {"qos 1 with id", "3205000174002a", ""},
      {"qos 3", "36050001740001", "malformed PUBLISH: QoS 3"},
      {"no topic length", "3001ff", "malformed PUBLISH: truncated topic"},
      {"topic past the end", "3003000574", "malformed PUBLISH: truncated topic"},
      {"qos 1 without id", "32030001" "74", "malformed PUBLISH: truncated packet id"},
      {"qos 2 id zero", "3405000174" "0000", "malformed PUBLISH: packet id 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DecodePublish(FrameOf(Bytes(row.hex))).error().Text(), row.error);
  }
  // The decoded views point into the packet's bytes, which must outlive them.
  const std::string bytes = Bytes("3b07000174002a6869");
  // 3b sets dup, QoS 1 and retain. Of the 7 body bytes, 3 are the topic with its length and 2 the
  // id 002a, or 42, which leaves "hi" as payload.
  auto p = DecodePublish(FrameOf(bytes));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->topic, "t");
  EXPECT_EQ(p->payload, "hi");
  EXPECT_EQ(p->qos, 1);
  EXPECT_TRUE(p->dup);
  EXPECT_TRUE(p->retain);
  EXPECT_EQ(p->packet_id, 42);
}

TEST(PacketDecode, AcksSubackPingresp) {
  // DecodeAck serves several packet types, and its errors name the type found in the frame. PUBREL
  // must carry the header flags 2, so 62 decodes and 60 is refused.
  EXPECT_EQ(*DecodeAck(FrameOf(Bytes("40020102"))), 0x0102);
  EXPECT_EQ(*DecodeAck(FrameOf(Bytes("62020003"))), 3);
  EXPECT_EQ(DecodeAck(FrameOf(Bytes("60020003"))).error().Text(),
            "malformed PUBREL: bad header flags 0x00");
  EXPECT_EQ(DecodeAck(FrameOf(Bytes("5003000300"))).error().Text(),
            "malformed PUBREC: remaining length 3, want 2");

  // After the 2-byte id each remaining byte is one return code, in order. 0x80 is passed on as a
  // code for the caller to judge, whereas 0x03 or an empty list makes the packet malformed.
  auto s = DecodeSuback(FrameOf(Bytes("900500070001" "80")));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->packet_id, 7);
  EXPECT_EQ(s->return_codes, (std::vector<std::uint8_t>{0, 1, 0x80}));
  EXPECT_EQ(DecodeSuback(FrameOf(Bytes("90020007"))).error().Text(),
            "malformed SUBACK: no return codes");
  EXPECT_EQ(DecodeSuback(FrameOf(Bytes("9003000703"))).error().Text(),
            "malformed SUBACK: return code 0x03");

  EXPECT_TRUE(DecodePingresp(FrameOf(Bytes("d000"))).IsOk());
  EXPECT_EQ(DecodePingresp(FrameOf(Bytes("d00100"))).Text(),
            "malformed PINGRESP: remaining length 1, want 0");
}

TEST(Topics, FilterValidation) {
  struct Row {
    const char* filter;
    bool ok;
  };
  // A wildcard must fill its whole level, and "#" must also be the last one. Empty levels are
  // fine, so "a//b" and "/" pass, but a filter with no characters at all does not.
  for (const Row& row : std::vector<Row>{{"a/b", true}, {"#", true}, {"a/#", true}, {"+", true},
                                          {"+/a/+", true}, {"a//b", true}, {"/", true},
                                          {"", false}, {"a/#/b", false}, {"a#", false},
                                          {"a/b#", false}, {"a+/b", false}, {"a/+b", false}}) {
    SCOPED_TRACE(row.filter);
    EXPECT_EQ(ValidateFilter(row.filter).IsOk(), row.ok);
  }
  EXPECT_EQ(ValidateFilter("a/#/b").Text(),
            "invalid topic filter \"a/#/b\": \"#\" must be the whole last level");
}

TEST(Topics, TopicNameValidation) {
  using std::string_literals::operator""s;
  // The topic is a std::string because one row contains a NUL, where a const char* would end, and
  // needs the s suffix to keep the rest.
  struct Row {
    std::string topic;
    const char* error;  // empty: valid
  };
  // Being valid UTF-8 is not enough: U+0085 and U+FFFF are well encoded but still refused. For bad
  // UTF-8 the offset is where the broken sequence starts, so "a\xc3" reports byte 1. Messages show
  // unprintable characters escaped and cut a very long topic short.
  const std::vector<Row> rows = {
      {"a/b", ""},
      {"/", ""},
      {"a//b", ""},
      {"$SYS/x", ""},
      {"T9/\u00b0C/\u6e29\U0001F321", ""},
      {std::string(65535, 'a'), ""},
      {"", "invalid topic \"\": a topic must not be empty"},
      {"a/#", "invalid topic \"a/#\": the wildcard '#' is not allowed in a topic name"},
      {"a/+/b", "invalid topic \"a/+/b\": the wildcard '+' is not allowed in a topic name"},
      {"a\0b"s, "invalid topic \"a\\x00b\": contains a NUL character"},
      {"a\nb", "invalid topic \"a\\nb\": contains the character U+000A"},
      {"a\u0085", "invalid topic \"a\\x85\": contains the character U+0085"},
      {"a\uffff", "invalid topic \"a\\uffff\": contains the character U+FFFF"},
      {"ab\xff", "invalid topic \"ab\\xff\": not valid UTF-8 at byte 2"},
      {"a\xc3", "invalid topic \"a\\xc3\": not valid UTF-8 at byte 1"},
      {"\xc0\xaf", "invalid topic \"\\xc0\\xaf\": not valid UTF-8 at byte 0"},  // overlong
      {"\xed\xa0\x80",
       "invalid topic \"\\xed\\xa0\\x80\": not valid UTF-8 at byte 0"},  // surrogate
      {"\xf4\x90\x80\x80", "invalid topic \"\\xf4\\x90\\x80\\x80\": not valid UTF-8 at byte 0"},
      {std::string(65536, 'a'),
       "invalid topic \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"...: "
       "65536 bytes long, more than the 65535 bytes MQTT allows"},
  };
  for (const Row& row : rows) {
    // The trace is cut to 20 bytes, since two rows hold topics of about 64 KiB.
    SCOPED_TRACE(row.topic.substr(0, 20));
    EXPECT_EQ(ValidateTopicName(row.topic).Text(), row.error);
  }
}

TEST(Topics, Matching) {
  struct Row {
    const char* filter;
    const char* topic;
    bool match;
  };
  // "+" stands for exactly one level, which may be empty: "a/+" matches "a/" but not "a". "a/#"
  // also matches its parent "a". A wildcard in the first level does not match a topic starting
  // with "$", so "$SYS/x" needs a filter that spells out "$SYS".
  for (const Row& row : std::vector<Row>{
           {"a/b", "a/b", true},     {"a/b", "a/c", false},   {"a/b", "a/b/c", false},
           {"a/b/c", "a/b", false},  {"a/+", "a/b", true},    {"a/+", "a/", true},
           {"a/+", "a", false},      {"a/+", "a/b/c", false}, {"a/#", "a", true},
           {"a/#", "a/b/c", true},   {"#", "a/b", true},      {"+/+", "/b", true},
           {"#", "$SYS/x", false},   {"+/x", "$SYS/x", false}, {"$SYS/#", "$SYS/x", true},
           {"VEQ-ZarnSensor/#", "VEQ-ZarnSensor/700002", true}}) {
    SCOPED_TRACE(std::string(row.filter) + " ~ " + row.topic);
    EXPECT_EQ(TopicMatches(row.filter, row.topic), row.match);
  }
}

// Messages of a shared subscription come with the topic they were published on: the filter is
// matched without its "$share/GROUP/". Malformed ones keep their whole text and are refused.
TEST(Topics, SharedSubscriptions) {
  struct Row {
    const char* filter;
    const char* matched;  // the part topics are matched against
    bool ok;
  };
  // For "$share/g/a/#" the start is 9, past "$share/" and "g/", leaving "a/#". The prefix counts
  // only at the beginning and only with its slash, so "$shared/g/b" and a bare "$share" are
  // ordinary filters. An empty group, a wildcard as group or nothing after the group is refused.
  for (const Row& row : std::vector<Row>{{"$share/g/a/#", "a/#", true},
                                         {"$share/g/+", "+", true},
                                         {"$share/g//", "/", true},
                                         {"$share/g/$SYS/#", "$SYS/#", true},
                                         {"a/$share/g/b", "a/$share/g/b", true},
                                         {"$shared/g/b", "$shared/g/b", true},
                                         {"$share", "$share", true},
                                         {"$share/", "$share/", false},
                                         {"$share//a", "$share//a", false},
                                         {"$share/g", "$share/g", false},
                                         {"$share/g/", "$share/g/", false},
                                         {"$share/+/a", "$share/+/a", false},
                                         {"$share/#/a", "$share/#/a", false}}) {
    SCOPED_TRACE(row.filter);
    const std::string_view f = row.filter;
    // A start of 0 leaves the text whole, which is the expected result for ordinary filters and
    // for malformed shared ones alike; the validation below is what tells those two apart.
    EXPECT_EQ(f.substr(SharedFilterStart(f)), row.matched);
    EXPECT_EQ(ValidateSharedFilter(f).IsOk(), row.ok);
  }
  EXPECT_EQ(ValidateSharedFilter("$share/").Text(),
            "invalid shared subscription \"$share/\": the group name is empty");
}

}  // namespace
}  // namespace mqtt
