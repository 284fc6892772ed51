/*
 * Plays one simulated sensor: turns a decoded request into a response, or into silence when
 * another address is meant. The constructor serialises the description, class and extension
 * records once, and multi-part reads then hand out slices of those fixed bytes. No timer runs; a
 * conversion is only marked as started, and the next trigger or data read that finds its time
 * elapsed completes it, taking new channel values and advancing the counter. Handle changes this
 * state without a lock, so calls on one object must not overlap.
 */
#include "sensor.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace hubsim {
namespace {

// Bus status codes that the simulated sensor answers with.
constexpr std::uint8_t kOk = 0;
// Answer to a trigger that arrives while a conversion is still running.
constexpr std::uint8_t kNotReady = 5;
// Answer to an unknown command code, an unknown capability selector, or a read of the extension
// when none is offered.
constexpr std::uint8_t kCmdError = 13;
// Answer to a malformed frame that still names this sensor, and to request data that is too short.
constexpr std::uint8_t kPkgError = 14;
constexpr std::uint8_t kCrcError = 15;

// Command codes the sensor understands.
constexpr std::uint8_t kDiscover = 1;
constexpr std::uint8_t kDescription = 4;
constexpr std::uint8_t kCapabilities = 5;
constexpr std::uint8_t kReadCurrentData = 9;
constexpr std::uint8_t kTrigger = 12;

// Bit 0 of the flags; it lands in bit 4 of a reading's first byte.
constexpr std::uint8_t kConversionActive = 1;

// Low byte first, whatever the host's byte order: 0x1234 becomes 34 12.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

// Copies the bit pattern with memcpy because reading a float through an integer pointer is
// undefined behaviour. 1.0f goes out as 00 00 80 3F.
void PutFloat(std::vector<std::uint8_t>& out, float f) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  Put32(out, bits);
}

// One length byte, then the characters without a terminator; an empty string is the single byte 0.
void PutString(std::vector<std::uint8_t>& out, const std::string& s) {
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

std::vector<std::uint8_t> BuildDescription(const Sensor& s) {
  std::vector<std::uint8_t> out;
  out.push_back(0);  // leading byte, not interpreted by hosts
  Put16(out, s.sw_minor);
  Put16(out, s.sw_major);
  Put16(out, s.print_number);
  Put16(out, s.sw_number);
  out.push_back(s.hw_config);
  Put16(out, s.prod_data);
  PutString(out, s.sw_desc);
  if (s.bootloader) {
    std::vector<std::uint8_t> value;
    Put16(value, s.bootloader->sw_number);
    Put16(value, s.bootloader->sw_minor);
    Put16(value, s.bootloader->sw_major);
    PutString(value, s.bootloader->desc);
    // Compact dictionary entry for key 1 with an explicit length (size code 7). The value is
    // at most 7 + 255 bytes, more than one length byte holds, so a long text is cut.
    if (value.size() > 253) value.resize(253);
    // Key in the upper five bits, size code in the lower three: (1 << 3) | 7 is 0x0F.
    out.push_back(static_cast<std::uint8_t>((1 << 3) | 7));
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// Fields have no tags or padding, so a reader finds each one only by its position. Changing the
// order or a width here changes the layout for every host.
std::vector<std::uint8_t> BuildClassRecord(const Sensor& s) {
  std::vector<std::uint8_t> out;
  out.push_back(s.class_version);
  out.push_back(s.extension_class);
  out.push_back(static_cast<std::uint8_t>(s.channels.size()));
  Put16(out, s.lead_time);
  Put16(out, s.conversion_time_ms);
  Put16(out, s.pause_time_ms);
  PutFloat(out, s.idle_current);
  PutFloat(out, s.cycle_current_warm);
  PutFloat(out, s.cycle_current_cold);
  PutString(out, s.name);
  // Channel data are grouped by kind: all symbols, then all names, all units, all accuracies.
  for (const Channel& c : s.channels) PutString(out, c.symbol);
  for (const Channel& c : s.channels) PutString(out, c.name);
  for (const Channel& c : s.channels) PutString(out, c.unit);
  for (const Channel& c : s.channels) out.push_back(c.display);
  return out;
}

// SplitMix64: small, seedable and the same on every platform.
std::uint64_t NextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

SensorState::SensorState(const Sensor& cfg, std::size_t part_size, Clock::time_point plugged_at)
    : cfg_(cfg),
      part_size_(part_size),
      plugged_at_(plugged_at),
      description_(BuildDescription(cfg)),
      class_record_(BuildClassRecord(cfg)) {
  // The extension record is just the version byte and the sample rate, five bytes in all.
  extension_record_.push_back(cfg.extension_version);
  PutFloat(extension_record_, cfg.sample_rate);
  // The seeds must be in place before the sampling below, which indexes this vector for random
  // sources. That first sampling already uses up one number of each random sequence.
  for (const Channel& c : cfg_.channels) random_state_.push_back(c.source.seed);
  // Until the first conversion the sensor holds the sources' first values.
  for (std::size_t i = 0; i < cfg_.channels.size(); ++i) values_.push_back(Sample(i, plugged_at));
}

// Echoes the request's address and sequence number, which lets the host match the answer to its
// request.
Response SensorState::Reply(const Request& req, std::uint8_t status,
                            std::vector<std::uint8_t> data) const {
  Response r;
  r.addr = req.addr;
  r.status = status;
  r.seq = req.seq;
  r.data = std::move(data);
  return r;
}

// One part of a multi-part read: the number of bytes left from `offset`, then up to
// part_size_ of them.
std::vector<std::uint8_t> SensorState::Part(const std::vector<std::uint8_t>& object,
                                            std::size_t offset) const {
  // An offset at or past the end gives 0 instead of wrapping around. With a 100-byte object and
  // 58-byte parts, offset 0 returns the count 100 and 58 bytes, offset 58 the count 42 and 42
  // bytes, and offset 100 only the count 0.
  const std::size_t remaining = offset < object.size() ? object.size() - offset : 0;
  const std::size_t n = remaining < part_size_ ? remaining : part_size_;
  std::vector<std::uint8_t> out;
  out.reserve(2 + n);
  Put16(out, static_cast<std::uint16_t>(remaining));
  for (std::size_t i = 0; i < n; ++i) out.push_back(object[offset + i]);
  return out;
}

float SensorState::Sample(std::size_t channel, Clock::time_point at) {
  const ValueSource& s = cfg_.channels[channel].source;
  switch (s.kind) {
    case ValueSource::Kind::kConstant:
      return static_cast<float>(s.value);
    case ValueSource::Kind::kRamp:
      // conversions_ counts finished conversions and is raised after sampling. With start 10 and
      // step 2 the sensor holds 10 from plug-in, 10 again after the first conversion and 12 after
      // the second.
      return static_cast<float>(s.start + s.step * static_cast<double>(conversions_));
    case ValueSource::Kind::kSine: {
      // Time counts from plug-in. With offset 20, amplitude 5 and period 60 s, the value at 15 s
      // is 25.
      const double t = std::chrono::duration<double>(at - plugged_at_).count();
      return static_cast<float>(s.offset +
                                s.amplitude * std::sin(2 * std::numbers::pi * t / s.period_s));
    }
    case ValueSource::Kind::kRandom: {
      // The shift keeps the top 53 bits, as many as a double holds exactly; scaling by 2^-53 puts
      // u in [0, 1).
      const double u = static_cast<double>(NextRandom(random_state_[channel]) >> 11) * 0x1.0p-53;
      return static_cast<float>(s.min + (s.max - s.min) * u);
    }
    case ValueSource::Kind::kNan:
      return std::numeric_limits<float>::quiet_NaN();
  }
  return 0;
}

// Completes a running conversion if its time is over, otherwise changes nothing, so calling it
// repeatedly does no harm.
void SensorState::FinishConversion(Clock::time_point now) {
  if (!converting_) return;
  const Clock::time_point done =
      conversion_started_ + std::chrono::milliseconds(cfg_.conversion_time_ms);
  if (now < done) return;
  converting_ = false;
  // Samples at the moment the conversion ended, not at the time of the call, so a late read does
  // not shift a sine value.
  for (std::size_t i = 0; i < values_.size(); ++i) values_[i] = Sample(i, done);
  ++conversions_;
  // Wraps from 15 to 0, since the reading has only four bits for it.
  counter_ = static_cast<std::uint8_t>((counter_ + 1) & 0x0F);
}

std::optional<Response> SensorState::Handle(const Decoded& d, Clock::time_point now) {
  const Request& req = d.request;
  switch (d.result) {
    case DecodeResult::kMalformed:
      // Without address and control byte there is nobody to answer.
      if (!d.header || req.addr != cfg_.address) return std::nullopt;
      return Reply(req, kPkgError);
    case DecodeResult::kBadCrc:
      // Another sensor's damaged frame stays unanswered here too.
      if (req.addr != cfg_.address) return std::nullopt;
      return Reply(req, kCrcError);
    case DecodeResult::kOk:
      break;
  }
  if (req.addr != cfg_.address) return std::nullopt;

  switch (req.cmd) {
    case kDiscover: {
      std::vector<std::uint8_t> data;
      data.push_back(cfg_.protocol_version);
      Put32(data, cfg_.serial);
      data.push_back(cfg_.cls);
      return Reply(req, kOk, std::move(data));
    }
    case kDescription: {
      if (req.data.size() < 3 || req.data[0] != 0) return Reply(req, kPkgError);
      // The part offset is little-endian: bytes 3A 00 ask for the part from byte 58 on.
      const std::size_t offset = req.data[1] | (req.data[2] << 8);
      return Reply(req, kOk, Part(description_, offset));
    }
    case kCapabilities: {
      if (req.data.empty()) return Reply(req, kPkgError);
      // Selector 1 returns the hash whole and needs no offset; 2 selects the class record and 3
      // the extension, both read in parts.
      if (req.data[0] == 1) return Reply(req, kOk, cfg_.hash);
      if (req.data[0] != 2 && req.data[0] != 3) return Reply(req, kCmdError);
      if (req.data.size() < 4) return Reply(req, kPkgError);
      const std::size_t offset = req.data[2] | (req.data[3] << 8);
      if (req.data[0] == 2) return Reply(req, kOk, Part(class_record_, offset));
      if (cfg_.extension_class == 0) return Reply(req, kCmdError);
      return Reply(req, kOk, Part(extension_record_, offset));
    }
    case kTrigger: {
      // Must come before the check, or a trigger after the end of the last conversion would be
      // refused. With a 100 ms conversion started at 0, a trigger at 50 ms gets kNotReady and one
      // at 100 ms starts the next.
      FinishConversion(now);
      if (converting_) return Reply(req, kNotReady);
      converting_ = true;
      conversion_started_ = now;
      return Reply(req, kOk);
    }
    case kReadCurrentData: {
      // Brings values and counter up to date first; while a conversion still runs, the previous
      // values go out with the active flag set.
      FinishConversion(now);
      const std::uint8_t flags =
          static_cast<std::uint8_t>(cfg_.flags | (converting_ ? kConversionActive : 0));
      std::vector<std::uint8_t> data;
      // Counter in the low half, flags in the high half: counter 5 during a conversion, with no
      // configured flags, gives 0x15.
      data.push_back(static_cast<std::uint8_t>((counter_ & 0x0F) | (flags << 4)));
      for (float v : values_) PutFloat(data, v);
      return Reply(req, kOk, std::move(data));
    }
    default:
      return Reply(req, kCmdError);
  }
}

}  // namespace hubsim
