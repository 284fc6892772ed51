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
    const std::size_t n = support::Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      if (c <= 0x9F) {
        out.append(s.data() + run, i - run);
        AppendHexByte(out, c);
        run = i + 1;
      }
      ++i;
      continue;
    }
    if (const unsigned char c1 = C1Control(s.substr(i), n)) {
      out.append(s.data() + run, i - run);
      AppendJsonEscape(out, c1);
      run = i + n;
    }
    i += n;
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
    const std::size_t n = support::Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      // Not UTF-8: shown as the character a terminal might take it for.
      if (c <= 0x9F) {
        out.append(s.data() + run, i - run);
        AppendJsonEscape(out, c);
        run = i + 1;
      }
      ++i;
      continue;
    }
    if (const unsigned char c1 = C1Control(s.substr(i), n)) {
      out.append(s.data() + run, i - run);
      AppendJsonEscape(out, c1);
      run = i + n;
    }
    i += n;
  }
  out.append(s.data() + run, i - run);
}

}  // namespace app
