/*
 * Turns MQTT packets into bytes and bytes back into packet fields, and checks topic names and
 * filters, keeping no state between calls. Incoming bytes go through NextFrame, which cuts out one
 * packet, and its Frame then goes to the decoder for its type. PeekPublishHead takes a shorter
 * path, giving DecodePublish a frame without payload. Encoders measure and check first, then
 * append the header and the fields in the order they were counted, so a change to one half needs
 * the same change in the other. Errors travel as values: a default-constructed Error means
 * success, and testing one is true on failure.
 */
#include "mqtt/packet.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace mqtt {

namespace {

using support::Error;

// High byte first, as MQTT sends its integers: 300 (0x012c) becomes 0x01 0x2c.
void AppendU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// The largest text a two-byte length prefix can carry.
constexpr std::size_t kMaxText = 65535;

// Only for texts already checked against kMaxText: the length field must never wrap.
void AppendText(std::string& out, std::string_view s) {
  AppendU16(out, static_cast<std::uint16_t>(s.size()));
  out.append(s);
}

support::Status CheckText(std::string_view what, std::string_view s) {
  if (s.size() > kMaxText) {
    return Error::Format("{} is {} bytes long, more than the {} bytes MQTT allows", what, s.size(),
                         kMaxText);
  }
  return {};
}

// One byte above the limit, 268,435,456, would make AppendRemainingLength write a fifth length
// byte, which NextFrame rejects. Callers test this before AppendHeader narrows the size to 32
// bits.
support::Status CheckRemaining(std::size_t remaining) {
  if (remaining > kMaxRemainingLength) {
    return Error::Format("packet of {} bytes is longer than the {} bytes MQTT allows", remaining,
                         kMaxRemainingLength);
  }
  return {};
}

// The caller must know that `at + 1` is inside `s`, as nothing is checked here. Each byte becomes
// unsigned before the shift and the OR, because a plain char of 0x80 or more may be negative and
// its sign bits would spoil the result.
std::uint16_t ReadU16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[at]) << 8) |
                                    static_cast<std::uint8_t>(s[at + 1]));
}

void AppendHeader(std::string& out, std::uint8_t header, std::size_t remaining) {
  out.push_back(static_cast<char>(header));
  AppendRemainingLength(out, static_cast<std::uint32_t>(remaining));
}

std::string_view TypeName(PacketType t) {
  switch (t) {
    case PacketType::kConnect:
      return "CONNECT";
    case PacketType::kConnack:
      return "CONNACK";
    case PacketType::kPublish:
      return "PUBLISH";
    case PacketType::kPuback:
      return "PUBACK";
    case PacketType::kPubrec:
      return "PUBREC";
    case PacketType::kPubrel:
      return "PUBREL";
    case PacketType::kPubcomp:
      return "PUBCOMP";
    case PacketType::kSubscribe:
      return "SUBSCRIBE";
    case PacketType::kSuback:
      return "SUBACK";
    case PacketType::kUnsubscribe:
      return "UNSUBSCRIBE";
    case PacketType::kUnsuback:
      return "UNSUBACK";
    case PacketType::kPingreq:
      return "PINGREQ";
    case PacketType::kPingresp:
      return "PINGRESP";
    case PacketType::kDisconnect:
      return "DISCONNECT";
  }
  // Reached for the values 0 and 15, which Frame::Type can produce since it casts the raw upper
  // four bits.
  return "packet";
}

// Bad flags are an error for the whole packet, so decoders call this before they read the body.
Error CheckFlags(const Frame& f, std::uint8_t want) {
  if (f.Flags() == want) return {};
  return Error::Format("malformed {}: bad header flags {:#04x}", TypeName(f.Type()), f.Flags());
}

// The exact match is what lets the callers index the body afterwards without further bounds
// checks.
Error CheckLength(const Frame& f, std::size_t want) {
  if (f.body.size() == want) return {};
  return Error::Format("malformed {}: remaining length {}, want {}", TypeName(f.Type()),
                       f.body.size(), want);
}

}  // namespace

namespace {

// The size of the fixed header of the packet `in` begins with (its first byte and the length
// field) once that header is complete; 0 while it is not.
std::size_t FixedHeaderSize(std::string_view in) {
  // A length byte with its top bit clear is the last one. The bound of 4 keeps the scan inside the
  // length field, as in NextFrame.
  for (std::size_t i = 1; i < in.size() && i <= 4; ++i) {
    if ((static_cast<std::uint8_t>(in[i]) & 0x80) == 0) return i + 1;
  }
  return 0;
}

}  // namespace

// For topic "a/b", QoS 1 and a payload of 1000 bytes, the head is 2 + 3 + 2 = 7 bytes, the
// remaining length 1007 and the fixed header 3 bytes. The result is therefore ready after 10 of
// the packet's 1010 bytes. kFrame here means only that the head is complete, so the caller must
// still wait for, or skip, the rest of `packet_size`.
PublishHeadResult PeekPublishHead(std::string_view in, std::size_t max_packet) {
  PublishHeadResult r;
  const FrameResult fr = NextFrame(in, max_packet);
  if (fr.status == FrameStatus::kMalformed) {
    r.status = FrameStatus::kMalformed;
    r.error = fr.error;
    return r;
  }
  // Without a complete length field neither the header's size nor the packet's is known, and the
  // arithmetic below would have nothing to stand on.
  if (fr.status == FrameStatus::kNeedMore && fr.needed == 0) return r;
  const std::size_t header = FixedHeaderSize(in);
  const std::size_t total = fr.status == FrameStatus::kFrame ? fr.consumed : fr.needed;
  // substr stops at the end of `in`, so `body` may be shorter than `length` while the packet is
  // still arriving. It also keeps out the bytes of a following packet.
  const std::string_view body = in.substr(header, total - header);
  const std::size_t length = total - header;
  // The bytes up to the payload: the topic and, with QoS 1 and 2, the packet id.
  std::size_t head = 2;
  // Until both bytes of the topic length are in, `head` stays 2, and the size test below asks for
  // more data.
  if (body.size() >= 2) {
    head += ReadU16(body, 0);
    if (((in[0] >> 1) & 3) != 0) head += 2;
  }
  // A packet shorter than its head is decoded whole, so that its error is DecodePublish's.
  if (body.size() < std::min(head, length)) return r;
  // The frame ends where the payload would begin, so DecodePublish sees an ordinary message with
  // an empty payload and applies all its checks to the head.
  Frame f;
  f.header = static_cast<std::uint8_t>(in[0]);
  f.body = body.substr(0, std::min(head, length));
  auto p = DecodePublish(f);
  if (!p) {
    r.status = FrameStatus::kMalformed;
    r.error = p.error();
    return r;
  }
  r.status = FrameStatus::kFrame;
  r.head.topic = p->topic;
  r.head.qos = p->qos;
  r.head.packet_id = p->packet_id;
  // Cannot wrap: had `length` been smaller than `head`, DecodePublish would have reported a
  // truncated topic or packet id.
  r.head.payload_size = length - head;
  r.head.packet_size = total;
  return r;
}

FrameResult NextFrame(std::string_view in, std::size_t max_packet) {
  FrameResult r;
  if (in.empty()) return r;
  const auto header = static_cast<std::uint8_t>(in[0]);
  const std::uint8_t type = header >> 4;
  // These two values name no packet in PacketType. They are refused on the first byte, before any
  // length is waited for.
  if (type == 0 || type == 15) {
    r.status = FrameStatus::kMalformed;
    r.error = Error::Format("unknown packet type {}", type);
    return r;
  }
  std::uint32_t length = 0;
  std::size_t i = 1;
  // Each byte carries seven bits, lowest first, and its top bit says that another follows. With
  // 0xc8 0x01 the length is 72 + (1 << 7) = 200. A fifth byte is refused before it is read, so the
  // shift never passes 21.
  for (int shift = 0;; shift += 7, ++i) {
    if (i > 4) {
      r.status = FrameStatus::kMalformed;
      r.error = Error::New("malformed remaining length");
      return r;
    }
    if (i >= in.size()) return r;  // the length field is still incomplete
    const auto b = static_cast<std::uint8_t>(in[i]);
    length |= static_cast<std::uint32_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  // `i` is still at the last length byte, so `i + 1` is the size of the fixed header: for the
  // length 200 it is 3, and the total 203.
  const std::size_t total = i + 1 + length;
  // Tested before asking for more data, so a packet over the limit is refused as soon as its
  // length is known instead of being buffered first.
  if (total > max_packet) {
    r.status = FrameStatus::kMalformed;
    r.error = Error::Format("packet of {} bytes is too large", total);
    return r;
  }
  if (in.size() < total) {
    r.needed = total;
    return r;
  }
  r.status = FrameStatus::kFrame;
  r.frame.header = header;
  r.frame.body = in.substr(i + 1, length);
  r.consumed = total;
  return r;
}

// The reverse of the loop in NextFrame: 200 gives 72 with the top bit set (0xc8), then 1. The
// do-while makes 0 come out as one zero byte rather than nothing.
void AppendRemainingLength(std::string& out, std::uint32_t n) {
  do {
    auto b = static_cast<std::uint8_t>(n & 0x7f);
    n >>= 7;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

support::Status EncodeConnect(std::string& out, const ConnectPacket& p) {
  // A password without a user name is dropped without an error, and `pass` rather than
  // `has_password` must decide every later step, so that flags, length and fields agree.
  const std::string_view name = p.protocol_level == 3 ? "MQIsdp" : "MQTT";
  const bool user = p.has_user_name;
  const bool pass = user && p.has_password;
  // All checks come before the first append, which is how `out` stays untouched on an error.
  // CheckRemaining is not needed: five texts of at most 65535 bytes each stay far below the packet
  // limit.
  if (Error err = CheckText("client id", p.client_id)) return err;
  if (user) {
    if (Error err = CheckText("user name", p.user_name)) return err;
  }
  if (pass) {
    if (Error err = CheckText("password", p.password)) return err;
  }
  if (p.has_will) {
    if (Error err = CheckText("will topic", p.will_topic)) return err;
    if (Error err = CheckText("will message", p.will_payload)) return err;
  }
  // Protocol name with its prefix, level, flags, keep-alive, then the client id with its prefix.
  // With level 4, client id "abc" and no options that is 2 + 4 + 1 + 1 + 2 + 2 + 3 = 15.
  std::size_t len = 2 + name.size() + 1 + 1 + 2 + 2 + p.client_id.size();
  if (p.has_will) len += 2 + p.will_topic.size() + 2 + p.will_payload.size();
  if (user) len += 2 + p.user_name.size();
  if (pass) len += 2 + p.password.size();
  AppendHeader(out, 0x10, len);
  AppendText(out, name);
  out.push_back(static_cast<char>(p.protocol_level));
  std::uint8_t flags = 0;
  if (p.clean_session) flags |= 0x02;
  if (user) flags |= 0x80;
  if (pass) flags |= 0x40;
  if (p.has_will) {
    // The will's QoS sits in bits 3 and 4 beside the will flag 0x04, so QoS 1 gives 0x0c.
    flags = static_cast<std::uint8_t>(flags | 0x04 | ((p.will_qos & 3) << 3));
    if (p.will_retain) flags |= 0x20;
  }
  out.push_back(static_cast<char>(flags));
  AppendU16(out, p.keep_alive);
  AppendText(out, p.client_id);
  // The order is fixed by the protocol: will topic, will message, user name, password. The fields
  // carry no tags, so the broker tells them apart by the flags alone.
  if (p.has_will) {
    AppendText(out, p.will_topic);
    AppendText(out, p.will_payload);
  }
  if (user) AppendText(out, p.user_name);
  if (pass) AppendText(out, p.password);
  return {};
}

support::Status EncodePublish(std::string& out, const PublishPacket& p) {
  if (Error err = CheckText("topic", p.topic)) return err;
  std::uint8_t header = 0x30;
  if (p.dup) header |= 0x08;
  // QoS fills bits 1 and 2 of the first byte: a retained QoS 1 message that is no duplicate starts
  // with 0x33.
  header = static_cast<std::uint8_t>(header | ((p.qos & 3) << 1));
  if (p.retain) header |= 0x01;
  const std::size_t len = 2 + p.topic.size() + (p.qos > 0 ? 2 : 0) + p.payload.size();
  if (Error err = CheckRemaining(len)) return err;
  // Five bytes is the most a fixed header takes: the first byte and four of length.
  out.reserve(out.size() + len + 5);
  AppendHeader(out, header, len);
  AppendText(out, p.topic);
  if (p.qos > 0) AppendU16(out, p.packet_id);
  out.append(p.payload);
  return {};
}

support::Status EncodeSubscribe(std::string& out, std::uint16_t packet_id,
                                const std::vector<Subscription>& subs) {
  std::size_t len = 2;
  // This pass only checks and measures, so a bad filter late in the list is found before anything
  // is written. The three extra bytes per filter are its length prefix and its QoS byte.
  for (const auto& s : subs) {
    if (Error err = CheckText("topic filter", s.filter)) return err;
    len += 2 + s.filter.size() + 1;
  }
  if (Error err = CheckRemaining(len)) return err;
  AppendHeader(out, 0x82, len);
  AppendU16(out, packet_id);
  for (const auto& s : subs) {
    AppendText(out, s.filter);
    out.push_back(static_cast<char>(s.qos));
  }
  return {};
}

void EncodeAck(std::string& out, PacketType type, std::uint16_t packet_id) {
  std::uint8_t header = static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4);
  // PUBREL is the one acknowledgement whose flags must be 2, making its first byte 0x62. DecodeAck
  // demands the same value on the way in.
  if (type == PacketType::kPubrel) header |= 0x02;
  AppendHeader(out, header, 2);
  AppendU16(out, packet_id);
}

// The count is given because the second byte, the zero length, would otherwise end the string.
void EncodePingreq(std::string& out) { out.append("\xc0\x00", 2); }

void EncodeDisconnect(std::string& out) { out.append("\xe0\x00", 2); }

support::Result<ConnackPacket> DecodeConnack(const Frame& f) {
  if (Error e = CheckFlags(f, 0)) return e;
  if (Error e = CheckLength(f, 2)) return e;
  const auto ack = static_cast<std::uint8_t>(f.body[0]);
  // Only the lowest bit, session present, may be set.
  if ((ack & 0xfe) != 0) return Error::Format("malformed CONNACK: bad flags {:#04x}", ack);
  return ConnackPacket{(ack & 1) != 0, static_cast<std::uint8_t>(f.body[1])};
}

// With QoS 1 and the body 00 03 "a/b" 00 0a "hi", `topic_len` is 3 and `at` is 5; the packet id is
// 10, `at` moves to 7 and the payload is "hi". The frame's type is not looked at, so the caller
// must have established that it is a PUBLISH.
support::Result<PublishPacket> DecodePublish(const Frame& f) {
  PublishPacket p;
  p.qos = static_cast<std::uint8_t>((f.Flags() >> 1) & 3);
  p.dup = (f.Flags() & 0x08) != 0;
  p.retain = (f.Flags() & 0x01) != 0;
  if (p.qos == 3) return Error::New("malformed PUBLISH: QoS 3");
  const std::string_view b = f.body;
  if (b.size() < 2) return Error::New("malformed PUBLISH: truncated topic");
  const std::size_t topic_len = ReadU16(b, 0);
  std::size_t at = 2 + topic_len;
  if (b.size() < at) return Error::New("malformed PUBLISH: truncated topic");
  p.topic = b.substr(2, topic_len);
  if (p.qos > 0) {
    if (b.size() < at + 2) return Error::New("malformed PUBLISH: truncated packet id");
    p.packet_id = ReadU16(b, at);
    if (p.packet_id == 0) return Error::New("malformed PUBLISH: packet id 0");
    at += 2;
  }
  // `at` is at most the body's size here, so a message without payload gives an empty view.
  p.payload = b.substr(at);
  return p;
}

support::Result<std::uint16_t> DecodeAck(const Frame& f) {
  if (Error e = CheckFlags(f, f.Type() == PacketType::kPubrel ? 2 : 0)) return e;
  if (Error e = CheckLength(f, 2)) return e;
  return ReadU16(f.body, 0);
}

support::Result<SubackPacket> DecodeSuback(const Frame& f) {
  if (Error e = CheckFlags(f, 0)) return e;
  // Two bytes of packet id and at least one code.
  if (f.body.size() < 3) return Error::New("malformed SUBACK: no return codes");
  SubackPacket s;
  s.packet_id = ReadU16(f.body, 0);
  s.return_codes.reserve(f.body.size() - 2);
  for (std::size_t i = 2; i < f.body.size(); ++i) {
    const auto rc = static_cast<std::uint8_t>(f.body[i]);
    // 0 to 2 are the QoS granted, 0x80 is a refused filter. A refusal is passed on in the list, in
    // its place, and is not an error of the packet.
    if (rc > 2 && rc != 0x80) return Error::Format("malformed SUBACK: return code {:#04x}", rc);
    s.return_codes.push_back(rc);
  }
  return s;
}

support::Status DecodePingresp(const Frame& f) {
  if (Error e = CheckFlags(f, 0)) return e;
  return CheckLength(f, 0);
}

std::string ConnackReason(std::uint8_t return_code) {
  switch (return_code) {
    case 0:
      return "connection accepted";
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorized";
  }
  return fmt::format("connection refused with return code {}", return_code);
}

support::Status ValidateFilter(std::string_view filter) {
  if (filter.empty()) return Error::New("invalid topic filter: empty");
  if (filter.size() > 65535) return Error::New("invalid topic filter: longer than 65535 bytes");
  if (filter.find('\0') != std::string_view::npos) {
    return Error::Format("invalid topic filter {:?}: contains NUL", filter);
  }
  std::size_t start = 0;
  // Visits the levels between slashes, empty ones included, so "a//b" passes. In "a/#/b" the "#"
  // is a whole level but not the last, and in "a#" it is not a whole level; both are refused.
  while (true) {
    const std::size_t end = filter.find('/', start);
    const std::string_view level =
        filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.find('#') != std::string_view::npos &&
        (level != "#" || end != std::string_view::npos)) {
      return Error::Format("invalid topic filter {:?}: \"#\" must be the whole last level", filter);
    }
    if (level.find('+') != std::string_view::npos && level != "+") {
      return Error::Format("invalid topic filter {:?}: \"+\" must be a whole level", filter);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

namespace {

constexpr std::string_view kSharePrefix = "$share/";

}  // namespace

// In "$share/g/a/b" the prefix is 7 bytes long and the next slash is at 8, so the result is 9,
// where "a/b" begins. A real start always lies behind the prefix, which leaves 0 free to mean
// "none".
std::size_t SharedFilterStart(std::string_view filter) {
  if (!filter.starts_with(kSharePrefix)) return 0;
  const std::size_t slash = filter.find('/', kSharePrefix.size());
  if (slash == std::string_view::npos || slash == kSharePrefix.size() || slash + 1 == filter.size())
    return 0;
  const std::string_view group = filter.substr(kSharePrefix.size(), slash - kSharePrefix.size());
  if (group.find_first_of("+#") != std::string_view::npos) return 0;
  return slash + 1;
}

support::Status ValidateSharedFilter(std::string_view filter) {
  if (!filter.starts_with(kSharePrefix) || SharedFilterStart(filter) != 0) return {};
  const std::size_t slash = filter.find('/', kSharePrefix.size());
  // For a bare "$share/" the search finds no slash, so the size is compared too; otherwise the
  // error would speak of a missing topic filter instead of the empty group.
  if (slash == kSharePrefix.size() || filter.size() == kSharePrefix.size()) {
    return Error::Format("invalid shared subscription {:?}: the group name is empty", filter);
  }
  if (slash == std::string_view::npos || slash + 1 == filter.size()) {
    return Error::Format("invalid shared subscription {:?}: no topic filter after the group",
                         filter);
  }
  return Error::Format("invalid shared subscription {:?}: \"+\" or \"#\" in the group name",
                       filter);
}

namespace {

// The topic as it appears in an error: quoted and escaped, and cut short when it is long, so
// that a runaway template does not flood the terminal.
std::string ShownTopic(std::string_view topic) {
  constexpr std::size_t kShown = 64;
  if (topic.size() <= kShown) return fmt::format("{:?}", topic);
  // The cut is made by bytes and may split a character; the escaping then shows the leftover
  // bytes.
  return fmt::format("{:?}...", topic.substr(0, kShown));
}

// The code point starting at `s[i]` of well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF) and its length, or a length of 0 when the bytes are not.
struct CodePoint {
  std::uint32_t value = 0;
  // At least 1 for a valid character, which is what moves the loop in ValidateTopicName forward.
  std::size_t length = 0;
};
// `i` must be inside `s`, since the first byte is read unchecked. The bytes e2 82 ac give n = 3
// and v = 2, then 0x82, then 0x20ac.
CodePoint DecodeUtf8(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  std::uint32_t v = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, v = b0 & 0x1fu, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, v = b0 & 0x0fu, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, v = b0 & 0x07u, min = 0x10000;
  } else {
    // A continuation byte with no lead byte before it, or a lead byte of 0xf8 and above.
    return {};
  }
  // Must come before the loop, which reads up to `i + n - 1`.
  if (i + n > s.size()) return {};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return {};
    v = (v << 6) | (b(k) & 0x3fu);
  }
  // `min` is the smallest value that needs `n` bytes, so c0 80, a two-byte spelling of 0, is
  // refused as overlong.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return {};
  return {v, n};
}

// Code points that a broker may answer by closing the connection: control characters and
// Unicode non-characters.
bool Discouraged(std::uint32_t c) {
  // The last test ignores the lowest bit and everything above bit 15, so it catches the final two
  // code points of each plane, such as U+FFFE and U+1FFFF.
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || (c >= 0xfdd0 && c <= 0xfdef) ||
         (c & 0xfffe) == 0xfffe;
}

}  // namespace

support::Status ValidateTopicName(std::string_view topic) {
  if (topic.empty()) return Error::New("invalid topic \"\": a topic must not be empty");
  if (topic.size() > kMaxText) {
    return Error::Format("invalid topic {}: {} bytes long, more than the {} bytes MQTT allows",
                         ShownTopic(topic), topic.size(), kMaxText);
  }
  for (std::size_t i = 0; i < topic.size();) {
    const CodePoint c = DecodeUtf8(topic, i);
    if (c.length == 0) {
      return Error::Format("invalid topic {}: not valid UTF-8 at byte {}", ShownTopic(topic), i);
    }
    // Tested before Discouraged, which covers 0 as well, so that NUL gets its own message.
    if (c.value == 0) {
      return Error::Format("invalid topic {}: contains a NUL character", ShownTopic(topic));
    }
    if (Discouraged(c.value)) {
      return Error::Format("invalid topic {}: contains the character U+{:04X}", ShownTopic(topic),
                           c.value);
    }
    if (c.value == '+' || c.value == '#') {
      return Error::Format("invalid topic {}: the wildcard '{}' is not allowed in a topic name",
                           ShownTopic(topic), static_cast<char>(c.value));
    }
    i += c.length;
  }
  return {};
}

// Walks both strings level by level. The filter is taken as already valid, and a shared one must
// be passed from SharedFilterStart on, or its "$share" and group would be compared as levels.
bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Only a leading wildcard is barred: "#" does not match "$SYS/x", while "$SYS/#" does.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  std::size_t fi = 0;
  std::size_t ti = 0;
  while (true) {
    const std::size_t fend = filter.find('/', fi);
    const std::string_view flevel =
        filter.substr(fi, fend == std::string_view::npos ? std::string_view::npos : fend - fi);
    if (flevel == "#") return true;       // also matches the parent level itself ("a/#" and "a")
    if (ti > topic.size()) return false;  // the topic has no more levels
    const std::size_t tend = topic.find('/', ti);
    const std::string_view tlevel =
        topic.substr(ti, tend == std::string_view::npos ? std::string_view::npos : tend - ti);
    if (flevel != "+" && flevel != tlevel) return false;
    const bool flast = fend == std::string_view::npos;
    const bool tlast = tend == std::string_view::npos;
    if (flast && tlast) return true;
    if (flast) return false;
    fi = fend + 1;
    // One past the size marks the topic as used up. The size itself would not do, because it is a
    // valid start: "a/" ends in an empty level, which "a/+" matches, while "a" has no second level
    // and does not match.
    ti = tlast ? topic.size() + 1 : tend + 1;
  }
}

}  // namespace mqtt
