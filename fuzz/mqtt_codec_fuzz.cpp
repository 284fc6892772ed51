// Feeds arbitrary bytes to the MQTT packet reader as a broker's stream: every packet cut from it
// is decoded by its type, and the stream is cut again in pieces to check that a packet is found
// the same way however the bytes arrive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mqtt/packet.hpp"

namespace {

void DecodeByType(const mqtt::Frame& f) {
  using mqtt::PacketType;
  switch (f.Type()) {
    case PacketType::kConnack: (void)mqtt::DecodeConnack(f); break;
    case PacketType::kPublish: {
      auto p = mqtt::DecodePublish(f);
      if (p.ok() && (p->topic.data() < f.body.data() ||
                     p->payload.data() + p->payload.size() > f.body.data() + f.body.size())) {
        std::abort();  // views must stay inside the packet
      }
      break;
    }
    case PacketType::kSuback: (void)mqtt::DecodeSuback(f); break;
    case PacketType::kPingresp: (void)mqtt::DecodePingresp(f); break;
    default: (void)mqtt::DecodeAck(f); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kMax = 4096;
  std::size_t at = 0;
  while (at < in.size()) {
    const std::string_view rest = in.substr(at);
    mqtt::FrameResult whole = mqtt::NextFrame(rest, kMax);
    // The same bytes arriving one at a time give the same answer at the same byte.
    for (std::size_t n = 0; n < rest.size(); ++n) {
      mqtt::FrameResult part = mqtt::NextFrame(rest.substr(0, n), kMax);
      if (part.status == mqtt::FrameStatus::kFrame &&
          (whole.status != mqtt::FrameStatus::kFrame || part.consumed != whole.consumed)) {
        std::abort();
      }
      if (part.status != mqtt::FrameStatus::kNeedMore) break;
    }
    if (whole.status != mqtt::FrameStatus::kFrame) break;
    if (whole.consumed == 0 || whole.consumed > rest.size()) std::abort();
    DecodeByType(whole.frame);
    at += whole.consumed;
  }
  // Topic filters and matching on the two halves of the input.
  const std::string_view a = in.substr(0, size / 2);
  const std::string_view b = in.substr(size / 2);
  (void)mqtt::ValidateFilter(a);
  (void)mqtt::TopicMatches(a, b);
  return 0;
}
