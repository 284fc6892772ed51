#include "record/json_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace record {
namespace {

std::string ErrorOf(std::string_view text) {
  auto r = ParseJsonTree(text);
  return r.ok() ? "ok" : r.error().Text();
}

// `depth` arrays around `inner`.
std::string Nested(int depth, std::string_view inner) {
  const auto n = static_cast<std::size_t>(depth);
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

TEST(ParseJsonTree, SyntaxErrorsSayWhatWasWanted) {
  const std::pair<std::string, const char*> rows[] = {
      {"", "invalid JSON at byte 0: unexpected end"},
      {"{\"a\":1} x", "invalid JSON at byte 8: unexpected text after the record"},
      {"{} \"x\"", "invalid JSON at byte 3: unexpected text after the record"},
      {"{\"a\" 1}", "invalid JSON at byte 5: expected :"},
      {"{\"a\":1 \"b\":2}", "invalid JSON at byte 7: expected , or }"},
      {"{\"a\":1", "invalid JSON at byte 6: expected , or }"},
      {"[true false]", "invalid JSON at byte 6: expected , or ]"},
      {"{\"a\":1,}", "invalid JSON at byte 7: expected a key"},
      {"{", "invalid JSON at byte 1: expected a key"},
      {"[,1]", "invalid JSON at byte 1: unexpected character"},
      {"[-x]", "invalid JSON at byte 2: bad number"},
      {"[1.]", "invalid JSON at byte 3: bad number"},
      {"[\"a", "invalid JSON at byte 3: unterminated string"},
      {"[\"a\\", "invalid JSON at byte 4: unterminated string"},
      {"[\"a\tb\"]", "invalid JSON at byte 3: control character in string"},
      {"[\"\\q\"]", "invalid JSON at byte 3: bad escape"},
      {"[\"\\u12x4\"]", "invalid JSON at byte 6: bad \\u escape"},
      // A NUL byte does not end the text, and a byte order mark is no white space.
      {std::string("{}\0", 3), "invalid JSON at byte 2: unexpected text after the record"},
      {std::string("{\"a\":1\0}", 8), "invalid JSON at byte 6: expected , or }"},
      {"\xEF\xBB\xBF{}", "invalid JSON at byte 0: unexpected character"},
  };
  for (const auto& [in, want] : rows) {
    EXPECT_EQ(ErrorOf(in), want) << in;
  }
}

TEST(ParseJsonTree, NestingLimit) {
  EXPECT_EQ(ErrorOf(Nested(64, "1")), "ok");
  EXPECT_EQ(ErrorOf(Nested(65, "")), "ok");  // the innermost array holds no value
  EXPECT_EQ(ErrorOf(Nested(65, "1")), "invalid JSON at byte 65: nested too deeply");
  EXPECT_EQ(ErrorOf(Nested(65, " 1")), "invalid JSON at byte 66: nested too deeply");
  EXPECT_EQ(ErrorOf(Nested(64, "{\"a\":{}}")), "invalid JSON at byte 69: nested too deeply");
  EXPECT_EQ(ErrorOf(std::string(100, '[')), "invalid JSON at byte 65: nested too deeply");
  // An error before the deep value comes first.
  EXPECT_EQ(ErrorOf("[1 " + Nested(70, "1")), "invalid JSON at byte 3: expected , or ]");
}

TEST(ParseJsonTree, StringsKeepTheirBytes) {
  // Bytes that are not UTF-8 (in a key too), next to escapes; halves of surrogate pairs.
  auto r = ParseJsonTree(
      "{\"k\xff\":\"\\n\xfe\\u00e9\xc0\xaf\\\"\","
      "\"s\":\"\\ud800\\u0041\\udc00\\ud83d\\ude00\\ud83d\",\"\xed\xa0\x80\":\"\\u0000\"}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->kind, JsonNode::Kind::kObject);
  EXPECT_EQ(r->keys, (std::vector<std::string>{"k\xff", "s", "\xed\xa0\x80"}));
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->items[0].text, "\n\xfe\xc3\xa9\xc0\xaf\"");
  EXPECT_EQ(r->items[1].text,
            "\xEF\xBF\xBD"
            "A\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(r->items[2].text, std::string(1, '\0'));
}

TEST(ParseJsonTree, NumbersKeepTheirText) {
  // Also beyond the range of a double, which the JSON library itself refuses.
  auto r = ParseJsonTree("[0,-0,-12,18446744073709551616,1.50,1e400,-1E+400,2e-400,true,null]");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<std::string> texts;
  for (const JsonNode& n : r->items) {
    if (n.kind == JsonNode::Kind::kNumber) texts.push_back(n.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"0", "-0", "-12", "18446744073709551616", "1.50",
                                             "1e400", "-1E+400", "2e-400"}));
  EXPECT_EQ(r->items[8].kind, JsonNode::Kind::kBool);
  EXPECT_TRUE(r->items[8].b);
  EXPECT_EQ(r->items[9].kind, JsonNode::Kind::kNull);
  // A number too large for a double that runs into more text is still a syntax error.
  EXPECT_EQ(ErrorOf("[1e400-5]"), "invalid JSON at byte 6: expected , or ]");
}

}  // namespace
}  // namespace record
