#pragma once

// Records as publish sends them, for the tests of the live view.

#include <chrono>
#include <string>

#include "app/watch/sensor_board.hpp"

namespace app::watch::testing {

inline const TimePoint t0 = TimePoint{} + std::chrono::seconds(1000);

// A one-channel record of sensor `serial` with the record time `time` and the JSON `value`.
inline std::string Record(int serial, const std::string& time, const std::string& value) {
  return R"({"serial":)" + std::to_string(serial) + R"(,"name":"T","time":")" + time +
         R"(","values":[{"channel":1,"name":"Temperature","unit":"°C","value":)" + value + "}]}";
}

}  // namespace app::watch::testing
