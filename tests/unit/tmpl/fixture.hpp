#pragma once

// A small record, shaped like the measurement record, for the tests of the template language.

#include <cstdint>
#include <string>
#include <vector>

#include "tmpl/value.hpp"

namespace tmpl::testing {

struct Chan {
  std::uint8_t number = 0;
  std::string name;
  std::string unit;
  float value = 0;
};

struct Rec {
  std::uint32_t serial = 0;
  std::string name;
  Time time{};
  const std::uint8_t* counter = nullptr;
  std::vector<Chan> values;
  const Chan* ch = nullptr;
  std::int64_t neg = -3;
  double big = 0;
  bool flag = false;
};

extern const Type kChanType;
extern const Type kChanListType;
extern const Type kChanPtrType;
extern const Type kRecType;

inline Value ValueOf(const Rec& r) { return Value::Record(&kRecType, &r); }

// Serial 700002, name T9, 2023-12-05 16:35:00.6 UTC, two channels, counter 5.
Rec Sample();

}  // namespace tmpl::testing
