#pragma once

// JSON texts for people to read: pretty-printed, coloured for a terminal, or both.
//
// Pretty-printing: two blanks of indentation per level, members in input order, "key": value;
// an array without objects stays on one line ("[1, 2, 3]") when it fits into the 80 columns
// left on its line; a non-empty result ends with a line break. Colours: keys bold bright blue,
// other strings green, escape sequences in strings magenta, numbers yellow, true/false cyan,
// null dim, brackets and braces bold; every coloured piece is followed by the reset sequence.
// While colouring, bytes below 0x20 other than tab, line feed, vertical tab and carriage return
// are written as \u00XX.
//
// A text that is not JSON is never an error: pretty-printing leaves it unchanged, colouring
// colours what it recognises. Both work in one pass over the input; nesting deeper than
// kMaxJsonDepth is left as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

inline constexpr int kMaxJsonDepth = 512;

// Decides, once at start-up, whether colour is possible: not when the environment variable
// NO_COLOR is set to a non-empty value, nor when standard output is not a terminal.
void InitNoColor();
// The rule of InitNoColor for the given environment value (null when unset) and terminal check.
bool NoColorFrom(const char* no_color_env, bool stdout_is_terminal);
// The decision of InitNoColor (true before it ran).
bool NoColor();

// `data` pretty-printed when `pretty`, then coloured when `color` and colour is possible
// (NoColor() is false). With neither, `data` comes back unchanged. Safe from any thread.
std::string FormatJson(bool pretty, bool color, std::string_view data);

// Appends `data` to `out`, pretty-printed when `pretty` and coloured when `color` (whatever
// NoColor() says).
void AppendFormattedJson(std::string& out, std::string_view data, bool pretty, bool color);

// A piece of the text of a JSON string value (not a key) coloured as inside the whole string,
// for a string too large to hold at once: the coloured string is its opening (the colour and the
// quotation mark), its pieces in order, and its end (the quotation mark and the reset). A piece
// never splits an escape sequence.
void AppendColoredStringPiece(std::string& out, std::string_view piece);

}  // namespace support
