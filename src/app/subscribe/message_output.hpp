#pragma once

// The forms in which subscribe prints a message: plain ("------", topic, value), the value only,
// and the JSON forms, for a terminal or not.
//
// A message can be as large as MQTT allows (256 MB), and its JSON string up to six times that
// (a byte 0 is \u0000). Wherever the form allows, the text goes out in pieces as it is made,
// through the writer's buffer, so that a message costs no whole copy of itself and printing stops
// soon once the writer is abandoned. Pretty-printing and colouring a value treated as JSON (or
// printed as JSON on its own) still make the formatted text whole before it is written.

#include <string_view>

#include "app/common/options.hpp"

namespace app {

class StdoutWriter;

struct MessageForm {
  bool value_only = false;
  OutputStyle output;
  // Standard output is a terminal: control characters are shown escaped (see shown_text.hpp).
  // Elsewhere the bytes go out as they came, except raw control characters in the value of the
  // form with the value treated as JSON, which are escaped in every case.
  bool terminal = false;
};

void PrintMessage(const MessageForm& form, StdoutWriter& out, std::string_view topic,
                  std::string_view payload);

}  // namespace app
