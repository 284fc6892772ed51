/*
 * Checks that AppendJsonString turns arbitrary bytes into a quoted JSON string that is valid
 * UTF-8. Besides the escapes JSON demands, it expects <, >, & and the separators U+2028 and U+2029
 * to be escaped.
 */
#include "support/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

TEST(AppendJsonString, Escapes) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"empty", "", R"("")"},
      {"plain", "T9 sensor", R"("T9 sensor")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")"},
      {"valid multi-byte kept",
       "\xC2\xB0"
       "C \xF0\x9F\x98\x80",
       "\"\xC2\xB0"
       "C \xF0\x9F\x98\x80\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"DEL copied", "\x7f", "\"\x7f\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Existing text must survive, since the function appends.
    std::string out = "prefix:";
    AppendJsonString(out, row.in);
    EXPECT_EQ(out, "prefix:" + row.want);
  }
}

}  // namespace
}  // namespace support
