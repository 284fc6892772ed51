#pragma once

// The MQTT 3.1.1 (and 3.1) packet codec: encoding of what the client sends and decoding of what
// a broker sends. Pure functions over bytes, apart from any connection, so that every decoder can
// be tested and fuzzed on its own. Decoders never read past the bytes they are given and never
// allocate more than the input's size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace mqtt {

enum class PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length the four-byte length field can carry (256 MiB - 1).
inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;

// One packet cut out of a byte stream: the first byte of the fixed header and the bytes after
// the remaining-length field. `body` points into the buffer handed to NextFrame.
struct Frame {
  std::uint8_t header = 0;
  std::string_view body;

  PacketType Type() const { return static_cast<PacketType>(header >> 4); }
  std::uint8_t Flags() const { return header & 0x0f; }
};

enum class FrameStatus { kFrame, kNeedMore, kMalformed };

// Result of NextFrame. With kFrame, `frame` is set and `consumed` is the packet's whole size.
// With kNeedMore, `needed` is the size of the whole packet once its length is known (0 while
// the length field itself is incomplete). With kMalformed, `error` says why.
struct FrameResult {
  FrameStatus status = FrameStatus::kNeedMore;
  Frame frame;
  std::size_t consumed = 0;
  std::size_t needed = 0;
  support::Error error;
};

// Cuts the first packet from `in`, which holds the bytes received so far. A length field of
// more than four bytes, or a length above `max_packet` (the whole packet's size), is malformed.
FrameResult NextFrame(std::string_view in, std::size_t max_packet = kMaxRemainingLength + 5);

// The beginning of a PUBLISH whose payload may still be on its way: enough to acknowledge and
// skip a message without holding its payload. `topic` points into the bytes given.
struct PublishHead {
  std::string_view topic;
  std::uint8_t qos = 0;
  std::uint16_t packet_id = 0;  // only with qos 1 or 2
  std::size_t payload_size = 0;
  std::size_t packet_size = 0;  // the whole packet, header included
};

// Result of PeekPublishHead. With kFrame, `head` is set; with kNeedMore, the bytes up to the
// payload are not all in yet; with kMalformed, `error` says why.
struct PublishHeadResult {
  FrameStatus status = FrameStatus::kNeedMore;
  PublishHead head;
  support::Error error;
};

// The head of the PUBLISH that `in` begins with, once the bytes up to its payload have arrived,
// whether or not the rest has. `in` must begin with a PUBLISH; lengths are checked as by
// NextFrame, the head's fields as by DecodePublish.
PublishHeadResult PeekPublishHead(std::string_view in,
                                  std::size_t max_packet = kMaxRemainingLength + 5);

// Appends the remaining-length encoding of `n` (at most kMaxRemainingLength) to `out`.
void AppendRemainingLength(std::string& out, std::uint32_t n);

struct ConnectPacket {
  // 4 for MQTT 3.1.1 ("MQTT"), 3 for MQTT 3.1 ("MQIsdp").
  std::uint8_t protocol_level = 4;
  bool clean_session = false;
  std::uint16_t keep_alive = 30;
  std::string_view client_id;
  // Sent only when set; a password only together with a user name.
  bool has_user_name = false;
  std::string_view user_name;
  bool has_password = false;
  std::string_view password;
  // The last will, sent only when set: the broker publishes it when the connection ends
  // without a DISCONNECT.
  bool has_will = false;
  std::string_view will_topic{};
  std::string_view will_payload{};
  std::uint8_t will_qos = 0;
  bool will_retain = false;
};

struct PublishPacket {
  std::string_view topic;
  std::string_view payload;
  std::uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;  // only with qos 1 or 2
};

struct Subscription {
  std::string_view filter;
  std::uint8_t qos = 0;
};

// Encoders append one whole packet to `out`. A text longer than 65535 bytes or a packet longer
// than the length field allows is refused with an error naming the field, and `out` is left as
// it was: a length is never cut to fit.
support::Status EncodeConnect(std::string& out, const ConnectPacket& p);
support::Status EncodePublish(std::string& out, const PublishPacket& p);
support::Status EncodeSubscribe(std::string& out, std::uint16_t packet_id,
                                const std::vector<Subscription>& subs);
// PUBACK, PUBREC, PUBREL and PUBCOMP: a packet id and nothing else.
void EncodeAck(std::string& out, PacketType type, std::uint16_t packet_id);
void EncodePingreq(std::string& out);
void EncodeDisconnect(std::string& out);

struct ConnackPacket {
  bool session_present = false;
  std::uint8_t return_code = 0;
};

struct SubackPacket {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> return_codes;
};

// Decoders of the packets a broker sends; each checks the fixed-header flags, the exact length
// and every field, and returns an error naming what is wrong.
support::Result<ConnackPacket> DecodeConnack(const Frame& f);
// The returned views point into `f.body`.
support::Result<PublishPacket> DecodePublish(const Frame& f);
// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: the packet id.
support::Result<std::uint16_t> DecodeAck(const Frame& f);
support::Result<SubackPacket> DecodeSuback(const Frame& f);
support::Status DecodePingresp(const Frame& f);

// The text a refusing CONNACK return code stands for ("not authorized" and so on).
std::string ConnackReason(std::uint8_t return_code);

// Whether `filter` is a valid subscription filter: not empty, "#" only as the whole last level,
// "+" only as a whole level, no NUL, at most 65535 bytes.
support::Status ValidateFilter(std::string_view filter);
// A shared subscription, "$share/GROUP/FILTER": the broker hands each message on FILTER to one
// of the clients subscribed in GROUP, with the topic it was published on. Returns where FILTER
// begins in `filter`, the part a topic is matched against; 0 for any other filter, and for a
// malformed shared one (see ValidateSharedFilter).
std::size_t SharedFilterStart(std::string_view filter);
// For a filter that begins with "$share/": whether a group name follows (not empty, without
// "+" or "#") and a filter after it. Other filters pass.
support::Status ValidateSharedFilter(std::string_view filter);
// Whether `topic` may be published to: not empty, at most 65535 bytes, well-formed UTF-8
// without NUL, control characters or non-characters (a broker may close the connection over
// them), and no wildcard "+" or "#". The error quotes the topic and says what is wrong.
support::Status ValidateTopicName(std::string_view topic);
// Whether `topic` matches the subscription `filter`. Wildcards in the first level do not match
// topics that begin with "$".
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace mqtt
