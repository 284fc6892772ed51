/*
 * Checks how JSON text is laid out and coloured for a terminal. Most tests go through Pretty or
 * Color, which call AppendFormattedJson with fixed switches, and build the expected text from
 * small helpers that wrap a piece in its colour codes. Layout is all or nothing, as text that is
 * not valid JSON comes back unchanged, while colouring works on whatever tokens it meets. The last
 * test also goes through InitNoColor, whose answer is shared by the whole process.
 */
#include "support/json_format.hpp"

#include "support/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace support {
namespace {

std::string Pretty(std::string_view in) {
  std::string out;
  AppendFormattedJson(out, in, true, false);
  return out;
}

std::string Color(std::string_view in, bool pretty = false) {
  std::string out;
  AppendFormattedJson(out, in, pretty, true);
  return out;
}

// The colour pieces, as the terminal sees them.
std::string B(std::string_view s) { return "\x1b[1m" + std::string(s) + "\x1b[0m"; }
// Keys are bold and bright blue; the single reset at the end switches both off.
std::string K(std::string_view s) { return "\x1b[1m\x1b[94m" + std::string(s) + "\x1b[0m"; }
std::string S(std::string_view s) { return "\x1b[32m" + std::string(s) + "\x1b[0m"; }
std::string N(std::string_view s) { return "\x1b[33m" + std::string(s) + "\x1b[0m"; }
std::string L(std::string_view s) { return "\x1b[36m" + std::string(s) + "\x1b[0m"; }
std::string Nul() { return "\x1b[2mnull\x1b[0m"; }
// An escape sequence has its own colour and its own reset, so the string colour must be started
// again behind it: a value x\ny is expected as S, E, S.
std::string E(std::string_view s) { return "\x1b[35m" + std::string(s) + "\x1b[0m"; }

// A single-element array whose one-line form is exactly `width` characters wide.
std::string ArrayOfWidth(std::size_t width) { return "[" + std::string(width - 2, '7') + "]"; }

TEST(FormatJsonPretty, Layout) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } rows[] = {
      {"object with array and empty object", R"({"a":[1,2,3],"b":{}})",
       "{\n  \"a\": [1, 2, 3],\n  \"b\": {}\n}\n"},
      {"array of objects one per line", R"([{"a":1},{"b":2}])",
       "[\n  {\n    \"a\": 1\n  },\n  {\n    \"b\": 2\n  }\n]\n"},
      {"object anywhere inside forbids one line", R"([[{"a":1}],2])",
       "[\n  [\n    {\n      \"a\": 1\n    }\n  ],\n  2\n]\n"},
      {"nested arrays on one line", "[[1,2],[3],[]]", "[[1, 2], [3], []]\n"},
      {"empty containers", "[]", "[]\n"},
      {"empty object", " {  } ", "{}\n"},
      {"white space between tokens replaced", "{ \"a\" :\n\t1 ,\"b\" : [ true , null ] }",
       "{\n  \"a\": 1,\n  \"b\": [true, null]\n}\n"},
      {"tokens copied as they are", R"({"n":1.50e+10,"s":"x\u00e9\"y"})",
       "{\n  \"n\": 1.50e+10,\n  \"s\": \"x\\u00e9\\\"y\"\n}\n"},
      {"scalar", " 42 ", "42\n"},
      {"nested objects", R"({"a":{"b":{"c":[]}}})",
       "{\n  \"a\": {\n    \"b\": {\n      \"c\": []\n    }\n  }\n}\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Pretty(r.in), r.want);
  }
}

TEST(FormatJsonPretty, SingleLineArrayEndsAtColumn80AtMost) {
  // At the top level the whole line is free.
  EXPECT_EQ(Pretty(ArrayOfWidth(80)), ArrayOfWidth(80) + "\n");
  // Breaking the array does not shorten its element: 79 digits behind two blanks still take 81
  // columns, because a token is never split.
  const std::string wide = Pretty(ArrayOfWidth(81));
  EXPECT_EQ(wide, "[\n  " + std::string(79, '7') + "\n]\n");

  // Many elements: 20 two-digit numbers make exactly 80 columns, one digit more does not fit.
  std::string fits = "[10";
  // The width is that of the output, not the input: 20 numbers of 2 digits, 19 separators of 2
  // characters and 2 brackets make 40 + 38 + 2 = 80.
  for (int i = 1; i < 20; ++i) fits += ",10";
  fits += "]";
  EXPECT_EQ(Pretty(fits).find('\n'), 80u);
  std::string over = fits;
  over.insert(over.size() - 1, "0");
  EXPECT_EQ(Pretty(over).substr(0, 5), "[\n  1");

  // Behind `  "key": ` (9 characters) 71 columns are left.
  EXPECT_EQ(Pretty("{\"key\":" + ArrayOfWidth(71) + "}"),
            "{\n  \"key\": " + ArrayOfWidth(71) + "\n}\n");
  // 9 + 72 is 81, one too many, so the 70 digits move to a line of their own, indented by 4.
  EXPECT_EQ(Pretty("{\"key\":" + ArrayOfWidth(72) + "}"),
            "{\n  \"key\": [\n    " + std::string(70, '7') + "\n  ]\n}\n");

  // Characters, not bytes, count: 76 two-byte characters in a string are 80 columns.
  std::string degrees;
  for (int i = 0; i < 76; ++i) degrees += "\xc2\xb0";
  EXPECT_EQ(Pretty("[\"" + degrees + "\"]"), "[\"" + degrees + "\"]\n");
}

TEST(FormatJsonPretty, NeedsMoreThanThreeColumnsLeft) {
  // The key fills the line up to column 77: "[1]" would fit into the 3 columns left, but a
  // single-line array is only tried with more than 3.
  const std::string key(71, 'k');
  // Indent 2, quoted key 73 and colon with blank 2 make 77 columns. With the shorter key below it
  // is 76, which leaves 4, and the array stays on the line.
  EXPECT_EQ(Pretty("{\"" + key + "\":[1]}"), "{\n  \"" + key + "\": [\n    1\n  ]\n}\n");
  const std::string shorter(70, 'k');
  EXPECT_EQ(Pretty("{\"" + shorter + "\":[1]}"), "{\n  \"" + shorter + "\": [1]\n}\n");
}

// Some inputs, such as [1,2 or {} x, go wrong only at their end, so no partly laid out text may
// remain in the output by then. No line feed is added either. Nesting deeper than kMaxJsonDepth
// counts as not JSON even when the brackets match.
TEST(FormatJsonPretty, NotJsonPassesThroughUnchanged) {
  const std::string inputs[] = {
      "",
      "   ",
      "hello world",
      "{\"a\":}",
      "[1,2",
      "{} x",
      "\"unterminated",
      "[1,]",
      "{\"a\" 1}",
      "{1:2}",
      "tru",
      "[{]",
      std::string(10000, '['),
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 40));
    EXPECT_EQ(Pretty(in), in);
  }
  const std::string deep =
      std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  // The line breaks prove that this depth was really laid out, since passing it through unchanged
  // would give brackets without a break.
  EXPECT_EQ(Pretty(deep).substr(0, 6), "[\n  [\n");
}

// Without layout the white space stays as it was, outside the colour codes, and no line feed is
// added. Colons and commas have no colour. Whether a string is a key depends on its place: after
// the nested object closes, "c" must be seen as a key again.
TEST(FormatJsonColor, Pieces) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } rows[] = {
      {"object", R"({"a":1,"b":"x"})",
       B("{") + K("\"a\"") + ":" + N("1") + "," + K("\"b\"") + ":" + S("\"x\"") + B("}")},
      {"literals", "[true,false,null,-1.5]",
       B("[") + L("true") + "," + L("false") + "," + Nul() + "," + N("-1.5") + B("]")},
      {"escape in a value", R"(["x\ny"])", B("[") + S("\"x") + E("\\n") + S("y\"") + B("]")},
      {"unicode escape in a key", R"({"\u00e9x":0})",
       B("{") + K("\"") + E("\\u00e9") + K("x\"") + ":" + N("0") + B("}")},
      {"escaped backslash ends the escape", R"(["\\b"])",
       B("[") + S("\"") + E("\\\\") + S("b\"") + B("]")},
      {"escaped quote does not end the string", R"(["a\"b"])",
       B("[") + S("\"a") + E("\\\"") + S("b\"") + B("]")},
      {"key after nested value", R"({"a":{"b":[1]},"c":2})",
       B("{") + K("\"a\"") + ":" + B("{") + K("\"b\"") + ":" + B("[") + N("1") + B("]") + B("}") +
           "," + K("\"c\"") + ":" + N("2") + B("}")},
      {"white space kept", "{ \"a\" : 1 }",
       B("{") + " " + K("\"a\"") + " : " + N("1") + " " + B("}")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Color(r.in), r.want);
  }
}

TEST(FormatJsonColor, PrettyAndColorTogether) {
  EXPECT_EQ(Color(R"({"a":"x\ny","b":[1,true,null]})", true),
            B("{") + "\n  " + K("\"a\"") + ": " + S("\"x") + E("\\n") + S("y\"") + ",\n  " +
                K("\"b\"") + ": " + B("[") + N("1") + ", " + L("true") + ", " + Nul() + B("]") +
                "\n" + B("}") + "\n");
  // Colour codes take no columns: the 80-column rule sees the plain text.
  EXPECT_EQ(Color(ArrayOfWidth(80), true), B("[") + N(std::string(78, '7')) + B("]") + "\n");
}

TEST(FormatJsonColor, ControlBytesBecomeEscapes) {
  // ESC, NUL and the other control bytes could drive the terminal: they are shown as escapes;
  // tab, line feed, vertical tab and carriage return are kept.
  EXPECT_EQ(Color(std::string("[\"a\x1b[31mb\x01\"]")),
            B("[") + S("\"a\\u001b[31mb\\u0001\"") + B("]"));
  EXPECT_EQ(Color(std::string("\"\t\n\v\r\"")), S("\"\t\n\v\r\""));
  // The length is given because the text would otherwise end at the NUL. The replacement works
  // outside strings too, and it takes no escape colour.
  EXPECT_EQ(Color(std::string("x\x00y", 3)), "x\\u0000y");
  // Wherever the byte stands in a long run of ordinary ones.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    text[at] = '\x1f';
    std::string want = text.substr(0, at) + "\\u001f" + text.substr(at + 1);
    EXPECT_EQ(Color("\"" + text + "\""), S("\"" + want + "\"")) << at;
  }
}

// A long string coloured in pieces, cut wherever Utf8Cut allows, is the string coloured whole.
TEST(FormatJsonColor, StringInPiecesIsTheWholeString) {
  std::string text;
  // The unit is 13 bytes: 12 from the literal, whose length is given because of the NUL in it, and
  // a lone 0xff that is not UTF-8. It mixes bytes that get escaped with characters of two and
  // three bytes that a cut must not split.
  for (int i = 0; i < 300; ++i) text += std::string("ab\0\x1b\"\\\u00e9\u20ac\n", 12) + char(0xff);
  std::string whole;
  AppendJsonString(whole, text);
  for (const std::size_t step : {4, 5, 64}) {
    SCOPED_TRACE(step);
    std::string pieces = "\x1b[32m\"";
    for (std::size_t i = 0; i < text.size();) {
      std::size_t end = std::min(text.size(), i + step);
      // Utf8Cut may move the cut back to a character boundary; taking at least one byte keeps the
      // loop from standing still.
      if (end < text.size()) end = std::max(Utf8Cut(text, end), i + 1);
      std::string piece;
      AppendJsonStringContent(piece, std::string_view(text).substr(i, end - i));
      // The piece functions add neither the quotes nor the outer colour codes, so the caller
      // writes them once before the first piece and once after the last.
      AppendColoredStringPiece(pieces, piece);
      i = end;
    }
    pieces += "\"\x1b[0m";
    EXPECT_EQ(pieces, Color(whole));
  }
}

// An open string is coloured to the end of the text, and brackets need no partner. If layout was
// asked for but the text is not JSON, it is still coloured.
TEST(FormatJsonColor, NotJsonDoesNotFail) {
  EXPECT_EQ(Color("hello world"), "hello world");
  EXPECT_EQ(Color("\"open"), S("\"open"));
  EXPECT_EQ(Color("}]:,"), B("}") + B("]") + ":,");
  EXPECT_EQ(Color("a {", true), "a " + B("{"));
}

TEST(NoColor, Rule) {
  EXPECT_FALSE(NoColorFrom(nullptr, true));
  EXPECT_FALSE(NoColorFrom("", true));  // set but empty does not count
  EXPECT_TRUE(NoColorFrom("1", true));
  EXPECT_TRUE(NoColorFrom("false", true));  // any non-empty value
  EXPECT_TRUE(NoColorFrom(nullptr, false));
  EXPECT_TRUE(NoColorFrom("", false));
}

TEST(FormatJson, NoColourWhenImpossible) {
  // The variable must be set before InitNoColor runs. It is removed straight afterwards, and
  // NoColor has to keep its answer.
  setenv("NO_COLOR", "1", 1);
  InitNoColor();
  unsetenv("NO_COLOR");
  ASSERT_TRUE(NoColor());
  EXPECT_EQ(FormatJson(false, true, R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(FormatJson(true, true, R"({"a":1})"), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(FormatJson(false, false, "{ \"a\" : 1 }\n\n"), "{ \"a\" : 1 }\n\n");
}

}  // namespace
}  // namespace support
