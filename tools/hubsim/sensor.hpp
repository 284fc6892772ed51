#pragma once

// One simulated sensor behind a hub: answers each request frame the way the sensor bus
// prescribes, keeps its conversion state and 4-bit reading counter, and produces channel
// values from the scenario's value sources.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "frame.hpp"
#include "scenario.hpp"

namespace hubsim {

using Clock = std::chrono::steady_clock;

class SensorState {
 public:
  SensorState(const Sensor& cfg, std::size_t part_size, Clock::time_point plugged_at);

  // The answer to one decoded request at time `now`; none when the request is not for this
  // sensor's address or too short to carry one.
  std::optional<Response> Handle(const Decoded& d, Clock::time_point now);

  // The serialised objects that multi-part reads return (exposed for tests of the layouts).
  const std::vector<std::uint8_t>& DescriptionObject() const { return description_; }
  const std::vector<std::uint8_t>& ClassObject() const { return class_record_; }

 private:
  Response Reply(const Request& req, std::uint8_t status,
                 std::vector<std::uint8_t> data = {}) const;
  std::vector<std::uint8_t> Part(const std::vector<std::uint8_t>& object, std::size_t offset) const;
  void FinishConversion(Clock::time_point now);
  float Sample(std::size_t channel, Clock::time_point at);

  const Sensor cfg_;
  const std::size_t part_size_;
  const Clock::time_point plugged_at_;
  std::vector<std::uint8_t> description_;
  std::vector<std::uint8_t> class_record_;
  std::vector<std::uint8_t> extension_record_;

  bool converting_ = false;
  Clock::time_point conversion_started_;
  std::uint8_t counter_ = 0;
  std::uint64_t conversions_ = 0;
  std::vector<float> values_;
  std::vector<std::uint64_t> random_state_;
};

}  // namespace hubsim
