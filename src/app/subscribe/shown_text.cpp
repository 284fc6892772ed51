#include "app/subscribe/shown_text.hpp"

#include "support/json_writer.hpp"

namespace app {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

void AppendJsonEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
  }
}

// The C1 control character that the valid UTF-8 sequence of length `n` at the start of `s` is
// (its second byte), or 0.
unsigned char C1Control(std::string_view s, std::size_t n) {
  if (n == 2 && static_cast<unsigned char>(s[0]) == 0xC2 &&
      static_cast<unsigned char>(s[1]) <= 0x9F) {
    return static_cast<unsigned char>(s[1]);
  }
  return 0;
}

// Steps over the character that starts at s[i], a byte of 0x80 or above, and returns where the
// next one starts. A byte that is no UTF-8 but would read as a C1 control (0x80 to 0x9F) to a
// terminal is escaped by `escape_byte`, a C1 control character by its JSON escape; the text
// before it, from `run`, is copied first, and `run` moves past it. Other characters pass.
std::size_t StepNonAscii(std::string& out, std::string_view s, std::size_t i, std::size_t& run,
                         void (*escape_byte)(std::string&, unsigned char)) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t n = support::Utf8SequenceLength(s.substr(i));
  if (n == 0) {
    if (c <= 0x9F) {
      out.append(s.data() + run, i - run);
      escape_byte(out, c);
      run = i + 1;
    }
    return i + 1;
  }
  if (const unsigned char c1 = C1Control(s.substr(i), n)) {
    out.append(s.data() + run, i - run);
    AppendJsonEscape(out, c1);
    run = i + n;
  }
  return i + n;
}

}  // namespace

void AppendTerminalText(std::string& out, std::string_view s) {
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c == '\t' || c == '\n') {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      AppendHexByte(out, c);
      run = ++i;
      continue;
    }
    i = StepNonAscii(out, s, i, run, AppendHexByte);
  }
  out.append(s.data() + run, i - run);
}

void JsonControlEscaper::Append(std::string& out, std::string_view s) {
  std::size_t i = 0;
  std::size_t run = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (in_string_) {
        if (after_backslash_) {
          after_backslash_ = false;
        } else if (c == '\\') {
          after_backslash_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
      } else if (c == '"') {
        in_string_ = true;
      }
      ++i;
      continue;
    }
    after_backslash_ = false;
    if (c < 0x80) {
      const bool space = c == '\t' || c == '\n' || (c == '\r' && !terminal_);
      if (c == 0x7F ? !terminal_ : !in_string_ && space) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      AppendJsonEscape(out, c);
      run = ++i;
      continue;
    }
    if (!terminal_) {
      ++i;
      continue;
    }
    i = StepNonAscii(out, s, i, run, AppendJsonEscape);
  }
  out.append(s.data() + run, i - run);
}

}  // namespace app
