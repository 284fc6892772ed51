#pragma once

// A JSON text read into a small tree, for the record reader: strings keep their bytes as they
// are, valid UTF-8 or not, and numbers keep their text, so that each field reads its number at
// its own width.

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace record {

struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool b = false;
  std::string text;               // number text or decoded string
  std::vector<JsonNode> items;    // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to items
};

// Parses `text` as one JSON value. Bytes of a string that are not UTF-8 are kept as they are; a
// \u escape of half a surrogate pair gives U+FFFD. A value may sit inside at most 64 arrays and
// objects. A text that is not JSON gives "invalid JSON at byte N: what", N counted from 0: where
// the unexpected token starts, or the byte at which a token could not be read.
support::Result<JsonNode> ParseJsonTree(std::string_view text);

}  // namespace record
