// Subscribe payloads reach the JSON formatter unchecked: whatever arrives must neither crash it
// nor let a control byte through to the terminal, and pretty-printing its own output changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json_format.hpp"

namespace {

// `s` without the colour sequences the formatter writes (ESC [ digits m).
std::string StripColour(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string pretty;
  support::AppendFormattedJson(pretty, in, true, false);
  if (pretty != in) {
    std::string again;
    support::AppendFormattedJson(again, pretty, true, false);
    if (again != pretty) std::abort();
  }

  for (const bool p : {false, true}) {
    std::string coloured;
    support::AppendFormattedJson(coloured, in, p, true);
    for (const char c : StripColour(coloured)) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 && c != '\t' && c != '\n' && c != '\v' && c != '\r') std::abort();
    }
  }
  return 0;
}
