/*
 * Checks how control characters in text are made visible, in plain text and in JSON. The JSON
 * escaper keeps state between calls to Append, because it treats the same byte differently inside
 * and outside a string.
 */
#include "app/subscribe/shown_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace app {
namespace {

std::string Terminal(std::string_view s) {
  std::string out;
  AppendTerminalText(out, s);
  return out;
}

std::string Json(std::string_view s, bool terminal) {
  std::string out;
  JsonControlEscaper(terminal).Append(out, s);
  return out;
}

TEST(TerminalText, ControlsAreShownEscaped) {
  const struct {
    std::string in, want;
  } rows[] = {
      {"plain text, tab\tand\nline feed", "plain text, tab\tand\nline feed"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\x1b]52;c;ZWNobw==\x1b\\", "\\x1b]52;c;ZWNobw==\\x1b\\"},
      {"over\rwrite\v\x7f", "over\\x0dwrite\\x0b\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"C1 \xc2\x9b" "2J, \xc2\x85", "C1 \\u009b2J, \\u0085"},
      {"stray \x9b\x80 and latin-1 \xe9", "stray \\x9b\\x80 and latin-1 \xe9"},
      {"\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const auto& r : rows) EXPECT_EQ(Terminal(r.in), r.want) << r.in;
}

TEST(JsonControlEscaper, InsideAndOutsideStrings) {
  // Inside a string a line feed becomes \n; outside it is white space and stays. DEL and C1
  // controls are escaped only for the terminal, as is a carriage return outside a string.
  const struct {
    std::string in, pipe, terminal;
  } rows[] = {
      {"{\"a\": [1,\n\t2]}\r\n", "{\"a\": [1,\n\t2]}\r\n", "{\"a\": [1,\n\t2]}\\r\n"},
      {"\"tab\tlf\ncr\r\x1b[2J\"", "\"tab\\tlf\\ncr\\r\\u001b[2J\"", "\"tab\\tlf\\ncr\\r\\u001b[2J\""},
      {"\x1b[2J 1", "\\u001b[2J 1", "\\u001b[2J 1"},
      {"\"esc \\\" still \x07 in\" \x07", "\"esc \\\" still \\u0007 in\" \\u0007",
       "\"esc \\\" still \\u0007 in\" \\u0007"},
      {"\"\x7f \xc2\x9b \x9b \xc3\xa9\"", "\"\x7f \xc2\x9b \x9b \xc3\xa9\"",
       "\"\\u007f \\u009b \\u009b \xc3\xa9\""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Json(r.in, false), r.pipe) << r.in;
    EXPECT_EQ(Json(r.in, true), r.terminal) << r.in;
  }
}

TEST(JsonControlEscaper, StateCarriesAcrossPieces) {
  JsonControlEscaper esc(false);
  std::string out;
  // The first piece ends in a backslash, so the quote that starts the second is escaped and the
  // string goes on: the line feed there is escaped, while the one after the closing quote is not.
  for (const std::string_view piece : {"{\"a\\", "\"\n", "\"\n}"}) esc.Append(out, piece);
  EXPECT_EQ(out, "{\"a\\\"\\n\"\n}");
}

}  // namespace
}  // namespace app
