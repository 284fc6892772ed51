#pragma once

// The measurement record: the data both message templates see, and the JSON payload of
// --value-as-json. One record per sensor worker, reused for every cycle. Rendering a message
// from it is in render.hpp; filling it from a sensor belongs to the acquisition (app).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tmpl/time.hpp"
#include "tmpl/value.hpp"

namespace record {

// One channel value of a reading. Empty texts are left out of the JSON form.
struct jsonValue {  // NOLINT(readability-identifier-naming): the record's own name
  std::uint8_t Number = 0;  // channel index + 1
  std::string Name;
  std::string Symbol;
  std::string Unit;
  float Value = 0;
  std::string Fmt;  // printf-style display format of the channel
};

struct jsonMeas {  // NOLINT(readability-identifier-naming)
  std::uint32_t Serial = 0;
  std::string Name;
  tmpl::Time Time = tmpl::TimeUtc(0, 0);
  std::optional<std::uint8_t> Counter;  // absent before the first reading
  std::string Flags;                    // left out of the JSON form when empty
  std::vector<jsonValue> Values;
  // The current channel in per-channel mode: an element of Values, or null.
  const jsonValue* Ch = nullptr;
};

// The record as template data (fields Serial, Name, Time, Counter, Flags, Values, Ch; channel
// fields Number, Name, Symbol, Unit, Value, Fmt). The value refers to `m`, which must outlive
// its use.
tmpl::Value MeasValue(const jsonMeas& m);

// Appends the compact JSON text of the whole record.
void AppendMeasJson(std::string& out, const jsonMeas& m);
// Appends the compact JSON text of one channel entry.
void AppendValueJson(std::string& out, const jsonValue& v);
// Appends a float as JSON writes it: the shortest decimal that reads back as the same 32-bit
// float, in exponent form below 1e-6 and from 1e21 on. NaN and the infinities, which JSON cannot
// carry, are written as null so that the rest of the message survives.
void AppendJsonFloat32(std::string& out, float v);

}  // namespace record
