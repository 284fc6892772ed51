#pragma once

// Building blocks for writing JSON texts of records: members in field order, no white space.

#include <string>
#include <string_view>

namespace support {

// Appends `s` as a JSON string (with its quotation marks) to `out`. Escapes: `"` and `\` with a
// backslash; \b \f \n \r \t; other bytes below 0x20 as \u00XX (lower-case hex); <, > and & as
// \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028, \u2029; every byte that is not part of
// valid UTF-8 as \ufffd. Everything else is copied unchanged.
void AppendJsonString(std::string& out, std::string_view s);

// The same without the quotation marks: a string's text written in pieces. Pieces cut where
// Utf8Cut says give the text of the whole.
void AppendJsonStringContent(std::string& out, std::string_view s);

// A place at or at most three bytes before `at` (0 < at < s.size()) where `s` can be cut so that
// no valid UTF-8 sequence is split: the byte there is not a continuation byte, or none before it
// could begin a sequence that reaches it.
std::size_t Utf8Cut(std::string_view s, std::size_t at);

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not begin
// one (bad lead byte, truncated, overlong, surrogate or above U+10FFFF). `s` must not be empty.
std::size_t Utf8SequenceLength(std::string_view s);

}  // namespace support
