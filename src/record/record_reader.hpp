#pragma once

// Reads a measurement record from its own JSON form, for trying templates on recorded or
// hand-written data (the template preview tool).

#include <cstddef>
#include <optional>
#include <string_view>

#include "record/measurement.hpp"
#include "support/error.hpp"

namespace record {

struct RecordFile {
  jsonMeas meas;
  // "ch": the index into Values that becomes Ch (per-channel mode), when given.
  std::optional<std::size_t> ch;
};

// Parses `text`: an object with the keys serial, name, time (RFC 3339, shown in the local zone),
// cnt, flags, values (objects with channel, name, symbol, unit, value, fmt) and ch. A value is a
// number or one of "NaN", "+Inf", "-Inf", read to the nearest 32-bit float. Texts keep their
// bytes as they are, valid UTF-8 or not. Unknown keys are ignored; absent keys leave the field
// empty (zero time, no counter). A value may sit inside at most 64 arrays and objects. Errors name
// the offending field ("record: values[0].value: ..."), or, where the text is not JSON, the byte
// (counted from 0) at which the JSON library stopped reading, with the library's description
// ("record: invalid JSON at byte 12: [json.exception.parse_error.101] ...").
support::Result<RecordFile> ReadRecordJson(std::string_view text);

}  // namespace record
