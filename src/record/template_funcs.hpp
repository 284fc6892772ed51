#pragma once

// The function that message templates have besides the language's builtins: `jsonesc`, which
// writes a text or a number so that it is valid inside a JSON text. The default value template
// uses it; users' templates may use it too.

#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "tmpl/func.hpp"
#include "tmpl/template.hpp"

namespace record {

// The functions message templates may call besides the builtins (a static table).
std::span<const tmpl::Func> TemplateFuncs();

// Parses a message template under `name` with TemplateFuncs(); errors as tmpl::Template::Parse.
support::Result<tmpl::Template> ParseMessageTemplate(std::string_view name, std::string_view text);

// Appends `s` escaped for the inside of a JSON string, as `jsonesc` writes a text. It is the
// language's `js` escaping wherever that is valid JSON, so that payloads stay as they were:
// \ and " get a backslash; <, >, &, = and the other bytes below 0x20 become \u00XX (upper-case
// hex); printable non-ASCII characters are copied and other ones become \uXXXX. Where `js`
// is not valid JSON, this differs: an apostrophe is copied as it is (js writes \'), a character
// above U+FFFF that is not printable becomes a surrogate pair of \uXXXX escapes (js writes five
// or six hex digits), and a byte that is not part of valid UTF-8 becomes \uFFFD (js copies it).
void AppendJsonEscaped(std::string& out, std::string_view s);

}  // namespace record
