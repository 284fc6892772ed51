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

// The JavaScript-string escaping of `js`.
void AppendJsEscaped(std::string& out, std::string_view s);
// The HTML escaping of `html`.
void AppendHtmlEscaped(std::string& out, std::string_view s);
// The URL query escaping of `urlquery`.
void AppendQueryEscaped(std::string& out, std::string_view s);

}  // namespace tmpl
