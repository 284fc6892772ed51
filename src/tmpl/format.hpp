#pragma once

// Text forms of values: the default form, the printf family with its verbs, widths, precisions
// and flags, and the float forms. Everything appends to a caller's buffer so that a warm buffer
// needs no allocation.

#include <cstddef>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl {

// print: default forms, a blank between two operands when neither is a text.
void AppendSprint(std::string& out, const Value* args, std::size_t n);
// println: default forms separated by blanks, then a line break.
void AppendSprintln(std::string& out, const Value* args, std::size_t n);
// printf: `format` with its verbs applied to `args`.
void AppendSprintf(std::string& out, std::string_view format, const Value* args, std::size_t n);

// The form a template action prints: references are followed, an absent one prints "<nil>",
// no value prints "<no value>".
void AppendPrintable(std::string& out, const Value& v);

// The shortest decimal that reads back as the same float of `bits` (32 or 64) bits, in plain
// notation when the decimal exponent is in [-4, 6), else as d.ddde±dd; NaN, +Inf, -Inf.
void AppendFloatDefault(std::string& out, double v, int bits);

// Decimal digits of a float: value = 0.d1d2...dn × 10^dp, no trailing zeros (zero: nd = 0).
// Room for every significant digit a double can have in decimal (at most 767).
struct Decimal {
  static constexpr int kMaxDigits = 780;
  char d[kMaxDigits + 20];
  int nd = 0;
  int dp = 0;
  bool neg = false;
};
// Sets `out` to the shortest digits that read back as the same float of `bits` bits. `v` must be
// finite.
void ShortestDecimal(double v, int bits, Decimal& out);

// Unicode helpers shared by the escapers: decodes the UTF-8 sequence at the start of `s`
// (non-empty); an invalid byte gives U+FFFD with length 1.
char32_t DecodeRune(std::string_view s, std::size_t& len);
void AppendRune(std::string& out, char32_t r);
// Whether `r` is a printable character: a letter, mark, number, punctuation or symbol of the
// Unicode version the table was generated from, or the ASCII space. Other spaces, controls,
// format characters, surrogates, private use and unassigned code points are not.
bool IsPrintRune(char32_t r);

}  // namespace tmpl
