#pragma once

// The pure parts of the built-in functions: truth, comparisons, len, index, slice and the three
// escapers. Failures come back as the text the executor puts after "error calling NAME: ".

#include <cstddef>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl {

// Truth as `if` sees it: false, 0, "", empty lists, absent references and no value are false.
bool Truth(const Value& v);

// eq: arg0 equals any of `others`; err set on incomparable kinds.
bool Eq(const Value& a, const Value* others, std::size_t n, std::string& err);
bool Lt(const Value& a, const Value& b, std::string& err);

Value Len(const Value& v, std::string& err);
Value Index(const Value& item, const Value* idx, std::size_t n, std::string& err);
Value Slice(const Value& item, const Value* idx, std::size_t n, std::string& err);

// Which escaping AppendJsEscaped writes.
enum class JsEscape {
  kJavaScript,  // the language's `js`
  // `js` wherever its output is also valid inside a JSON string, so that the two agree byte for
  // byte there; where it is not, JSON's form: an apostrophe is copied (js writes \'), a
  // character above U+FFFF that is not printable becomes a surrogate pair of \uXXXX escapes (js
  // writes five or six hex digits), and a byte that is not part of valid UTF-8 becomes \uFFFD
  // (js copies it, and JSON texts are UTF-8).
  kJson,
};

// The JavaScript-string escaping of `js`: \ ' " get a backslash; < > & = and the other bytes
// below 0x20 become \u00XX (upper-case hex); printable non-ASCII characters are copied, other
// ones become \uXXXX. With JsEscape::kJson, the variant for the inside of a JSON string.
void AppendJsEscaped(std::string& out, std::string_view s, JsEscape form = JsEscape::kJavaScript);
// The HTML escaping of `html`.
void AppendHtmlEscaped(std::string& out, std::string_view s);
// The URL query escaping of `urlquery`.
void AppendQueryEscaped(std::string& out, std::string_view s);

}  // namespace tmpl
