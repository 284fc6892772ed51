#pragma once

// Text from the broker made safe to show: a message must never act on the terminal that shows
// it (set its title, write to the clipboard, move the cursor over earlier lines). Control
// characters are written as escapes instead, so that the screen shows what the message holds.

#include <string>
#include <string_view>

namespace app {

// Appends `s` for a terminal: C0 controls other than tab and line feed, DEL, and bytes 0x80 to
// 0x9F outside valid UTF-8 as \xHH (lower-case hex); C1 control characters (U+0080 to U+009F)
// as \u0080 to \u009f; everything else unchanged. Pieces cut where support::Utf8Cut says give
// the text of the whole.
void AppendTerminalText(std::string& out, std::string_view s);

// Escapes control characters of a JSON text, given in pieces cut where support::Utf8Cut says.
// Inside strings, where a raw control character is invalid JSON, every C0 control is written
// as its JSON escape (\n, \u001b); outside them, where tab, line feed and carriage return are
// white space, the others are. For a terminal also DEL and C1 characters (as \u007f, \u009b),
// and carriage returns outside strings.
class JsonControlEscaper {
 public:
  // `in_string`: the text starts inside a string (after its opening quotation mark).
  explicit JsonControlEscaper(bool terminal, bool in_string = false)
      : terminal_(terminal), in_string_(in_string) {}

  void Append(std::string& out, std::string_view piece);

 private:
  const bool terminal_;
  bool in_string_;
  bool after_backslash_ = false;
};

}  // namespace app
