/*
 * Formats dynamically typed values as text, with the directives, flags and error notes of Go's fmt
 * package. AppendSprintf, AppendSprint and AppendSprintln each set up a Printer over the caller's
 * string; it picks a formatter by the value's kind and pads what that produces. Sprintf parses one
 * directive at a time into a shared set of flags, which the elements of lists and records see too,
 * so a formatter that changes a flag for its own use puts it back. For %e, %g and shortest output,
 * a float first becomes a Decimal, a digit string plus the position of its point. AppendPrintable
 * writes simple kinds directly and leaves the rest to the Printer.
 */
#include "tmpl/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "support/json_writer.hpp"
#include "tmpl/time_ops.hpp"

namespace tmpl {

namespace {

// The seventeenth character is no digit: it sits at index 16 so that digits[16] gives the prefix
// letter in the same case as the digits.
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Unicode helpers

char32_t DecodeRune(std::string_view s, std::size_t& len) {
  // Reads s[0] unchecked, so the view must not be empty. A malformed byte yields U+FFFD with len
  // 1, while a real U+FFFD in the text takes three bytes; callers tell the two apart by len.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  const std::size_t n = support::Utf8SequenceLength(s);
  if (n == 0) {
    len = 1;
    return 0xFFFD;
  }
  len = n;
  // The lead byte keeps 5, 4 or 3 payload bits for sequences of 2, 3 or 4 bytes, and each later
  // byte adds 6. For E2 82 AC that is 0x2, then 0x82, then 0x20AC.
  char32_t r = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) r = (r << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return r;
}

// Surrogates and values past U+10FFFF have no UTF-8 form and are written as U+FFFD, so what is
// appended is well-formed for every input.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// Both ends are inclusive; a single character has first equal to last.
struct PrintRange16 {
  std::uint16_t first, last;
};
struct PrintRange32 {
  std::uint32_t first, last;
};

#include "tmpl/printable_table.inc"

// The search below needs ranges in order, each non-empty, none overlapping.
template <typename Range, std::size_t N>
constexpr bool Ordered(const Range (&ranges)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    // Neighbouring ranges may touch, as 5-7 and 8-9 do, but may not share a value.
    if (i > 0 && ranges[i - 1].last >= ranges[i].first) return false;
  }
  return true;
}
static_assert(Ordered(kPrint16) && Ordered(kPrint32));
// IsPrintRune picks the table by comparing with 0x10000, so an entry of the wide table at or below
// 0xFFFF would never be found.
static_assert(kPrint32[0].first > 0xFFFF);

// Whether `r` lies in one of the sorted, disjoint ranges: the first range that does not end
// before `r` is the only one that can hold it.
template <typename Range, std::size_t N>
bool InRanges(const Range (&ranges)[N], char32_t r) {
  // partition_point needs the entries that end before r to come first, which the order checked at
  // compile time guarantees. If r lies in a gap, the range found starts after r and the test below
  // fails.
  const Range* it = std::partition_point(std::begin(ranges), std::end(ranges),
                                         [r](const Range& g) { return g.last < r; });
  return it != std::end(ranges) && it->first <= r;
}

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;  // the common case, without a search
  if (r < 0x10000) return InRanges(kPrint16, r);
  return r <= 0x10FFFF && InRanges(kPrint32, r);
}

// ---------------------------------------------------------------------------------------------
// Float digits

namespace {

// Parses the output of std::to_chars in scientific form ("d.ddde+XX") into a Decimal.
void FromScientific(const char* first, const char* last, Decimal& d) {
  // The result stands for 0.DIGITS times ten to the power dp. "1.25e+02" gives the digits 125 and
  // dp 3, which is 0.125 * 1000. The digit array is not bounds-checked here, so callers must limit
  // the digits they request.
  d.nd = 0;
  d.neg = false;
  const char* p = first;
  if (*p == '-') {
    d.neg = true;
    ++p;
  }
  int exp = 0;
  for (; p < last && *p != 'e'; ++p) {
    // The point is dropped because its place is fixed after the first digit; dp carries the
    // position instead.
    if (*p == '.') continue;
    d.d[d.nd++] = *p;
  }
  if (p < last) {
    ++p;
    bool eneg = false;
    if (*p == '-' || *p == '+') eneg = *p++ == '-';
    for (; p < last; ++p) exp = exp * 10 + (*p - '0');
    if (eneg) exp = -exp;
  }
  while (d.nd > 0 && d.d[d.nd - 1] == '0') --d.nd;
  // Trailing zeros are already stripped, so zero ends up with no digits at all. The formatters
  // test nd == 0 for it, and dp is set to 0 to keep the layout arithmetic simple.
  d.dp = d.nd == 0 ? 0 : exp + 1;
}

// `v` rounded to `sig` significant digits (sig >= 1); beyond the digits a double has, the
// rest are zeros anyway.
void RoundedDecimal(double v, int sig, Decimal& d) {
  if (sig > Decimal::kMaxDigits) sig = Decimal::kMaxDigits;
  // The 40 extra characters leave room for the point and the exponent next to the digits.
  char buf[Decimal::kMaxDigits + 40];
  // In scientific form the precision counts digits after the point, one fewer than the significant
  // digits.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sig - 1);
  FromScientific(buf, r.ptr, d);
}

// Positions outside the stored digits read as zero. This restores stripped trailing zeros and
// supplies the zeros between the point and the first digit of a small number.
char DigitAt(const Decimal& d, int i) { return i >= 0 && i < d.nd ? d.d[i] : '0'; }

// %e with `prec` digits after the point.
void AppendE(std::string& out, const Decimal& d, int prec, char e) {
  // The Decimal must already be rounded to prec + 1 digits, since surplus digits are cut off here
  // without rounding. The sign is left to the caller.
  out.push_back(d.nd == 0 ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) out.push_back(DigitAt(d, i));
  }
  out.push_back(e);
  // The first digit stands before the point here but after it in the Decimal, hence dp - 1. Zero
  // has dp 0 and would otherwise show an exponent of -1.
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  // The exponent has at least two digits: 5 becomes 05, and 300 stays 300.
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

// %f with `prec` digits after the point.
void AppendF(std::string& out, const Decimal& d, int prec) {
  // With dp at or below zero nothing stands before the point, so a single 0 is written there. For
  // 0.05 the digits are 5 and dp is -1: with prec 2 the loop below reads positions -1 and 0,
  // giving "05".
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i) out.push_back(DigitAt(d, i));
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) out.push_back(DigitAt(d, d.dp + i - 1));
  }
}

// %g: `shortest` digits or `prec` significant digits already in `d`.
void AppendG(std::string& out, const Decimal& d, int prec, bool shortest, char e) {
  int eprec = prec;
  if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
  // Shortest output switches to the exponent form from 1e6 on, however many digits the number has:
  // 123456 has exponent 5 and stays as it is, while 1000000 has exponent 6 and becomes 1e+06.
  if (shortest) eprec = 6;
  const int exp = d.dp - 1;
  if (d.nd != 0 && (exp < -4 || exp >= eprec)) {
    if (prec > d.nd) prec = d.nd;
    AppendE(out, d, prec - 1, e);
    return;
  }
  // The precision of %g counts significant digits, and trailing zeros are not written. 2.5 at
  // precision 5 has two digits and dp 1, so one digit follows the point.
  if (prec > d.dp) prec = d.nd;
  AppendF(out, d, prec - d.dp > 0 ? prec - d.dp : 0);
}

// The parts of a finite float: mantissa with its leading bit at `mantbits` (unless
// denormal) and the binary exponent of that bit.
struct FloatParts {
  std::uint64_t mant;
  int exp;
  int mantbits;
};

FloatParts Decompose(double v, int bits) {
  // Takes the bit pattern apart for %b and %x. The sign bit is ignored because callers pass the
  // absolute value. A 32-bit value is narrowed first so that its own mantissa is read; any other
  // size is treated as a double.
  FloatParts p{};
  if (bits == 32) {
    std::uint32_t b = 0;
    const float f = static_cast<float>(v);
    std::memcpy(&b, &f, sizeof b);
    p.mantbits = 23;
    p.exp = static_cast<int>((b >> 23) & 0xFF);
    p.mant = b & ((1u << 23) - 1);
    // An exponent field of zero means zero or a denormal. Neither has the implied leading bit, and
    // both use the same scale as field value 1. For other values the implied bit is added to the
    // mantissa.
    if (p.exp == 0) {
      ++p.exp;
    } else {
      p.mant |= std::uint64_t{1} << 23;
    }
    p.exp -= 127;
  } else {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    p.mantbits = 52;
    p.exp = static_cast<int>((b >> 52) & 0x7FF);
    p.mant = b & ((std::uint64_t{1} << 52) - 1);
    if (p.exp == 0) {
      ++p.exp;
    } else {
      p.mant |= std::uint64_t{1} << 52;
    }
    p.exp -= 1023;
  }
  return p;
}

// %b: decimal mantissa and binary exponent, as 4503599627370496p-52.
void AppendBinaryFloat(std::string& out, double a, int bits) {
  const FloatParts p = Decompose(a, bits);
  out.append(std::to_string(p.mant));
  out.push_back('p');
  // The mantissa is printed as a whole number, so the exponent drops by its width: 1.0 is 2^52 *
  // 2^-52 and prints p-52.
  const int exp = p.exp - p.mantbits;
  if (exp >= 0) out.push_back('+');
  out.append(std::to_string(exp));
}

// %x: hexadecimal mantissa and binary exponent, as 0x1.8p+01; `prec` hex digits or all.
void AppendHexFloat(std::string& out, double a, int bits, int prec, char fmt) {
  FloatParts p = Decompose(a, bits);
  std::uint64_t mant = p.mant;
  int exp = p.exp;
  // Zero comes out of Decompose with the lowest exponent; without this it would not print as
  // 0x0p+00.
  if (mant == 0) exp = 0;
  // Puts the leading bit at bit 60, which leaves exactly 15 hexadecimal digits below it. The loop
  // then shifts denormals up to the same place, lowering the exponent to match.
  mant <<= 60 - p.mantbits;
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const auto shift = static_cast<unsigned>(prec * 4);
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds to nearest, with ties to even: extra holds the cut-off bits and 2^59 is exactly half.
    // On a tie, the lowest kept bit tips the comparison only when it is odd. With prec 0, 1.5 is a
    // tie on an odd 1, so it goes up to 2.
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding up can carry past the leading bit. The mantissa is then halved and the exponent
    // raised, so 1.5 at prec 0 prints as 0x1p+01.
    if ((mant & (std::uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpper : kLower;
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Drops the digit just written and brings the next one to the top four bits, where both loops
  // below read it.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    // A precision beyond the 15 digits held is filled with zeros, since mant has run out by then.
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out.append(std::to_string(exp));
}

}  // namespace

void ShortestDecimal(double v, int bits, Decimal& out) {
  // Without a precision, to_chars gives the fewest digits that read back as the same value. That
  // depends on the type: a 32-bit 0.1 must be narrowed first, or it would print as
  // 0.10000000149011612.
  char buf[64];
  std::to_chars_result r{};
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  FromScientific(buf, r.ptr, out);
}

void AppendFloatDefault(std::string& out, double v, int bits) {
  // Gives what %v gives without flags. Infinity carries its sign even when positive; NaN has none.
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  Decimal d;
  ShortestDecimal(v, bits, d);
  // The sign comes from the parsed digits and not from comparing v with zero, so negative zero
  // prints as -0.
  if (d.neg) out.push_back('-');
  AppendG(out, d, d.nd, true, 'e');
}

// ---------------------------------------------------------------------------------------------
// The printer

namespace {

// The options of one directive. For %+v and %#v the plain plus and sharp are moved to plus_v and
// sharp_v, so that numbers nested in the value are not printed with a forced sign or prefix. wid
// and prec are 0 when not given.
struct Flags {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;
  bool sharp_v = false;
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    // ASCII bytes skip the decoder. A malformed byte counts as one character, just as it advances
    // by one elsewhere.
    if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s.substr(i), len);
    i += len;
    ++n;
  }
  return n;
}

void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out.push_back(quote);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t r = DecodeRune(s.substr(i), len);
    const std::string_view raw = s.substr(i, len);
    i += len;
    // Length 1 together with U+FFFD can only mean a malformed byte. It is written as \x and its
    // own value, so the original byte is not lost.
    if (len == 1 && r == 0xFFFD) {
      out.append("\\x");
      const auto b = static_cast<unsigned char>(raw[0]);
      out.push_back(kLower[b >> 4]);
      out.push_back(kLower[b & 0xF]);
      continue;
    }
    if (r == static_cast<char32_t>(quote) || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    // raw is copied instead of re-encoding r, as the sequence has just been decoded as valid.
    if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
      out.append(raw);
      continue;
    }
    // The named escapes continue the outer loop; everything else falls out of the switch to the
    // numeric forms, two, four or eight digits long.
    switch (r) {
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out.append("\\x");
      out.push_back(kLower[(r >> 4) & 0xF]);
      out.push_back(kLower[r & 0xF]);
    } else if (r < 0x10000) {
      out.append("\\u");
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kLower[(r >> sh) & 0xF]);
    } else {
      out.append("\\U");
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kLower[(r >> sh) & 0xF]);
    }
  }
  out.push_back(quote);
}

// A Go raw string has no escapes, so anything that needs one rules it out: a backquote, a control
// character other than tab, a byte order mark or a malformed byte.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t r = DecodeRune(s.substr(i), len);
    if (len == 1 && r == 0xFFFD && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += len;
    if (r == '`' || r == 0xFEFF) return false;
    if (r == '\t') continue;
    if (r < ' ' || r == 0x7F) return false;
  }
  return true;
}

// Holds the caller's string by reference, so the string must outlive the Printer. Sprintf resets
// the flags for every directive; in AppendSprint and AppendSprintln they keep their defaults
// throughout.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void Sprintf(std::string_view format, const Value* args, std::size_t n);
  void PrintArg(const Value& v, char32_t verb, int depth);
  void ClearFlags() { f_ = Flags{}; }

 private:
  void Padding(int n) {
    if (n <= 0) return;
    out_.append(static_cast<std::size_t>(n), f_.zero ? '0' : ' ');
  }
  // Width counts characters, not bytes, so text with multi-byte characters still lines up. Text
  // wider than the field is written whole, because Padding ignores a negative count.
  void Pad(std::string_view s) {
    if (!f_.wid_present || f_.wid == 0) {
      out_.append(s);
      return;
    }
    const int width = f_.wid - static_cast<int>(RuneCount(s));
    if (!f_.minus) {
      Padding(width);
      out_.append(s);
    } else {
      out_.append(s);
      // Zeros to the right would alter the look of a number, so this side is filled with spaces
      // whatever the zero flag says.
      const bool z = f_.zero;
      f_.zero = false;
      Padding(width);
      f_.zero = z;
    }
  }
  // Precision on text is a limit in characters, so a multi-byte sequence is never split. The
  // result is a view into s and lives only as long as s does.
  std::string_view Truncate(std::string_view s) const {
    if (!f_.prec_present) return s;
    int n = f_.prec;
    for (std::size_t i = 0; i < s.size();) {
      if (n-- <= 0) return s.substr(0, i);
      std::size_t len = 1;
      if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s.substr(i), len);
      i += len;
    }
    return s;
  }

  void FmtInteger(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void FmtIntegerVerb(std::uint64_t u, bool is_signed, char32_t verb);
  void FmtFloat(double v, int bits, char32_t verb);
  void FmtFloatPrec(double v, int bits, char verb, int prec);
  void FmtString(std::string_view s, char32_t verb);
  void FmtSx(std::string_view s, const char* digits);
  void FmtC(std::uint64_t c);
  void FmtQc(std::uint64_t c);
  void FmtUnicode(std::uint64_t u);
  void FmtPointer(const Value& v, char32_t verb);
  void FmtBytes(const Value& v, char32_t verb);
  // Hexadecimal with a leading 0x, as Go syntax writes unsigned numbers and addresses.
  void Fmt0x(std::uint64_t u) {
    const bool sharp = f_.sharp;
    // Forces the prefix for this number alone; elements printed afterwards see the flag as it was.
    f_.sharp = true;
    FmtInteger(u, 16, false, 'v', kLower);
    f_.sharp = sharp;
  }
  void BadVerb(const Value& v, char32_t verb);
  // A value printed through its text form `text` (a time, a location): the text verbs take it,
  // an error report shows it as it stands, any other verb is bad.
  void FmtTextForm(const Value& v, char32_t verb, bool use_text, std::string_view text) {
    if (use_text) {
      FmtString(text, verb);
    } else if (erroring_) {
      out_.append(text);
    } else {
      BadVerb(v, verb);
    }
  }
  void PrintValue(const Value& v, char32_t verb, int depth);

  std::string& out_;
  // Shared by all nested calls for one argument, which is why %03d pads each element of a list.
  Flags f_;
  // True while BadVerb shows the offending value. It turns off the text forms in PrintValue, so a
  // type with names for its numbers is reported by number.
  bool erroring_ = false;
};

void Printer::FmtInteger(std::uint64_t u, int base, bool is_signed, char32_t verb,
                         const char* digits) {
  // Signed values arrive as their two's complement bits. Negating the unsigned form also works for
  // the smallest 64-bit integer, whose magnitude 2^63 has no signed counterpart.
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  if (negative) u = ~u + 1;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // As in Go, an explicit precision of zero prints the value zero as nothing; only the field's
    // width remains, filled with spaces.
    if (prec == 0 && u == 0) {
      const bool z = f_.zero;
      f_.zero = false;
      Padding(f_.wid);
      f_.zero = z;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    // Zero padding is done as a precision, so the zeros land between sign and digits. For -42 with
    // %06d the sign takes one place, prec becomes 5 and the result is -00042.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;
  }
  // Formats right to left; widths and precisions are capped at 1e6, so the buffer may be large.
  char small[80];
  std::string big;
  char* buf = small;
  std::size_t size = sizeof small;
  // The small buffer holds 64 binary digits with prefix and sign; only a long precision or
  // zero-padded width needs the larger one. The 8 spare places cover prefix and sign.
  if (static_cast<std::size_t>(prec) + 8 > size) {
    big.resize(static_cast<std::size_t>(prec) + 80);
    buf = big.data();
    size = big.size();
  }
  std::size_t i = size;
  const auto b = static_cast<std::uint64_t>(base);
  do {
    buf[--i] = digits[u % b];
    u /= b;
  } while (u > 0);
  while (i > 0 && static_cast<std::size_t>(prec) > size - i) buf[--i] = '0';
  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // A number that already begins with 0, through precision or by being zero, gets no second
        // one.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default:
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  // The sign is added last because the buffer is filled from right to left; a minus wins over the
  // plus flag, and plus over space.
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }
  const bool z = f_.zero;
  // The zeros are already in place, or were overruled by an explicit precision, so the remaining
  // width is spaces: 5 with %08.3d gives five spaces and 005.
  f_.zero = false;
  Pad(std::string_view(buf + i, size - i));
  f_.zero = z;
}

void Printer::FmtC(std::uint64_t c) {
  // The range is tested before narrowing, otherwise 2^32 + 65 would be cut down to the letter A.
  // Negative integers arrive as huge unsigned values and become U+FFFD as well.
  char32_t r = c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c);
  std::string s;
  AppendRune(s, r);
  Pad(s);
}

void Printer::FmtQc(std::uint64_t c) {
  char32_t r = c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c);
  if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
  std::string s;
  AppendRune(s, r);
  // The sharp flag asks for backquotes, used only where the character can stand in them; otherwise
  // the single-quoted form is written, and the plus flag limits that to ASCII.
  if (f_.sharp && CanBackquote(s)) {
    Pad("`" + s + "`");
    return;
  }
  std::string q;
  AppendQuoted(q, s, '\'', f_.plus);
  Pad(q);
}

void Printer::FmtUnicode(std::uint64_t u) {
  std::string s = "U+";
  // Sixteen digits are enough for 64 bits. They are collected lowest first and copied out in
  // reverse.
  char hex[17];
  int n = 0;
  do {
    hex[n++] = kUpper[u & 0xF];
    u >>= 4;
  } while (u > 0);
  // At least four digits are shown, as in U+0041; a larger precision raises that minimum.
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec > 1000000 ? 1000000 : f_.prec;
  for (int k = n; k < prec; ++k) s.push_back('0');
  while (n > 0) s.push_back(hex[--n]);
  if (f_.sharp) {
    // The character itself follows when it is printable.
    std::uint64_t r = 0;
    // u has been shifted down to zero by now, so the value is read back from the digits after
    // "U+". Zeros added for precision do not change it.
    for (std::size_t k = 2; k < s.size(); ++k) {
      const char c = s[k];
      r = r * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    if (r <= 0x10FFFF && IsPrintRune(static_cast<char32_t>(r))) {
      s.append(" '");
      AppendRune(s, static_cast<char32_t>(r));
      s.push_back('\'');
    }
  }
  const bool z = f_.zero;
  // Zeros in front of "U+" would make no sense, so the field is filled with spaces.
  f_.zero = false;
  Pad(s);
  f_.zero = z;
}

// Callers pass only verbs from this list: PrintValue checks with VerbOk first, and FmtPointer
// names its verbs one by one. An unlisted verb would print nothing.
void Printer::FmtIntegerVerb(std::uint64_t u, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      // Go syntax writes unsigned numbers in hexadecimal.
      if (f_.sharp_v && !is_signed) {
        Fmt0x(u);
        return;
      }
      FmtInteger(u, 10, is_signed, verb, kLower);
      return;
    case 'd':
      FmtInteger(u, 10, is_signed, verb, kLower);
      return;
    case 'b':
      FmtInteger(u, 2, is_signed, verb, kLower);
      return;
    case 'o':
    case 'O':
      FmtInteger(u, 8, is_signed, verb, kLower);
      return;
    case 'x':
      FmtInteger(u, 16, is_signed, verb, kLower);
      return;
    case 'X':
      FmtInteger(u, 16, is_signed, verb, kUpper);
      return;
    case 'c':
      FmtC(u);
      return;
    case 'q':
      FmtQc(u);
      return;
    case 'U':
      FmtUnicode(u);
      return;
    default:
      break;
  }
}

void Printer::FmtFloatPrec(double v, int bits, char verb, int prec) {
  // An explicit precision replaces the verb's default. A negative prec means the shortest digits
  // that read back as the same value.
  if (f_.prec_present) prec = f_.prec;
  // num holds the sign (always) and the digits.
  char small[128];
  std::string big;
  std::string num;
  num.reserve(32);
  // Every number starts out with a sign, so the code below can rely on num[0] being the sign and
  // num[1] the first character. An unwanted plus is removed at the end. signbit also catches
  // negative zero.
  num.push_back(std::signbit(v) ? '-' : '+');
  const char e = (verb == 'E' || verb == 'G') ? 'E' : 'e';
  if (std::isnan(v)) {
    // Replaces the sign too, so a NaN with its sign bit set does not print a minus.
    num = "+NaN";
  } else if (std::isinf(v)) {
    num.append("Inf");
  } else {
    const double a = std::fabs(v);
    switch (verb) {
      case 'e':
      case 'E': {
        Decimal d;
        if (prec < 0) {
          ShortestDecimal(a, bits, d);
        } else {
          // %e has one digit before the point, so prec digits after it take prec + 1 significant
          // ones.
          RoundedDecimal(a, prec + 1, d);
        }
        AppendE(num, d, prec < 0 ? (d.nd > 1 ? d.nd - 1 : 0) : prec, e);
        break;
      }
      case 'f':
      case 'F': {
        if (prec < 0) {
          Decimal d;
          ShortestDecimal(a, bits, d);
          AppendF(num, d, d.nd - d.dp > 0 ? d.nd - d.dp : 0);
        } else {
          const int p = prec > 1000 ? 1000 : prec;
          char* buf = small;
          std::size_t size = sizeof small;
          if (a >= 1e100 || p > 60) {
            big.resize(static_cast<std::size_t>(p) + 400);
            buf = big.data();
            size = big.size();
          }
          auto r = std::to_chars(buf, buf + size, a, std::chars_format::fixed, p);
          num.append(buf, static_cast<std::size_t>(r.ptr - buf));
          for (int k = p; k < prec; ++k) num.push_back('0');
        }
        break;
      }
      case 'b':
        AppendBinaryFloat(num, a, bits);
        break;
      case 'x':
      case 'X':
        AppendHexFloat(num, a, bits, prec, verb);
        break;
      default: {  // g, G
        bool shortest = prec < 0;
        Decimal d;
        int p = prec;
        if (shortest) {
          ShortestDecimal(a, bits, d);
          p = d.nd;
        } else {
          // %g cannot show zero significant digits, so precision 0 counts as 1.
          if (p == 0) p = 1;
          RoundedDecimal(a, p, d);
        }
        AppendG(num, d, p, shortest, e);
        break;
      }
    }
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinity and NaN are words and are never padded with zeros. NaN loses its plus sign unless a
  // flag asked for one; +Inf keeps it.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool z = f_.zero;
    f_.zero = false;
    std::string_view s = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) s.remove_prefix(1);
    Pad(s);
    f_.zero = z;
    return;
  }
  // The sharp flag keeps the point, and for %g the trailing zeros that AppendG left out. digits
  // counts the significant digits still owed: 2.5 with %#g starts at 6, uses 2, and gets four
  // zeros to become 2.50000.
  if (f_.sharp) {
    int digits = 0;
    if (verb == 'g' || verb == 'G' || verb == 'v' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      if (num[i] == '.') {
        // The exponent is set aside so that the point and zeros go in front of it. In hexadecimal
        // output e is a digit, so only p ends the mantissa there.
        has_point = true;
      } else if (num[i] == 'p' || num[i] == 'P' ||
                 ((num[i] == 'e' || num[i] == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (num[i] != '0') saw_nonzero = true;
        // Leading zeros are not significant; counting starts at the first other digit.
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      // For the value zero its only digit does count, so %#g gives 0.00000 with five zeros added,
      // not six.
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      --digits;
    }
    num.append(tail);
  }
  if (f_.plus || num[0] != '+') {
    // The sign must precede the zeros, so it is written first: 3.14159 with %+08.2f becomes +,
    // three zeros and 3.14.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      out_.push_back(num[0]);
      Padding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtFloat(double v, int bits, char32_t verb) {
  // Sets the default precision: shortest digits for %v, %g, %b and %x, six digits after the point
  // for %e and %f.
  switch (verb) {
    case 'v':
      FmtFloatPrec(v, bits, 'g', -1);
      return;
    case 'g':
    case 'G':
    case 'b':
    case 'x':
    case 'X':
      FmtFloatPrec(v, bits, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      FmtFloatPrec(v, bits, static_cast<char>(verb), 6);
      return;
    default:
      break;
  }
}

void Printer::FmtSx(std::string_view s, const char* digits) {
  std::size_t length = s.size();
  // Here precision limits the bytes read from s, not the characters written, unlike Truncate.
  if (f_.prec_present && static_cast<std::size_t>(f_.prec) < length)
    length = static_cast<std::size_t>(f_.prec);
  std::size_t width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      // With the space flag every byte has its own prefix and a gap before the next; without it
      // one prefix serves the whole. Two bytes with %# x take 2 * 2 * 2 + 1 = 9 places, as in 0x61
      // 0x62.
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input has no prefix either, only the padding.
    if (f_.wid_present) Padding(f_.wid);
    return;
  }
  const auto w = static_cast<std::size_t>(f_.wid);
  if (f_.wid_present && w > width && !f_.minus) Padding(static_cast<int>(w - width));
  if (f_.sharp) {
    out_.push_back('0');
    out_.push_back(digits[16]);
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_.push_back(' ');
      if (f_.sharp) {
        out_.push_back('0');
        out_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_.push_back(digits[c >> 4]);
    out_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && w > width && f_.minus) {
    const bool z = f_.zero;
    f_.zero = false;
    Padding(static_cast<int>(w - width));
    f_.zero = z;
  }
}

void Printer::FmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        std::string q;
        // Cuts before quoting, so the quotes and escapes do not count towards the precision and an
        // escape cannot be cut in half.
        AppendQuoted(q, Truncate(s), '"', false);
        Pad(q);
        return;
      }
      [[fallthrough]];
    case 's':
      Pad(Truncate(s));
      return;
    case 'x':
      // s goes in uncut because FmtSx applies the precision itself, in bytes.
      FmtSx(s, kLower);
      return;
    case 'X':
      FmtSx(s, kUpper);
      return;
    case 'q': {
      s = Truncate(s);
      if (f_.sharp && CanBackquote(s)) {
        std::string q = "`";
        q.append(s);
        q.push_back('`');
        Pad(q);
        return;
      }
      std::string q;
      AppendQuoted(q, s, '"', f_.plus);
      Pad(q);
      return;
    }
    default:
      break;
  }
}

void Printer::FmtPointer(const Value& v, char32_t verb) {
  const auto addr = reinterpret_cast<std::uintptr_t>(v.Ptr());
  switch (verb) {
    case 'v':
      // Go syntax for an address is a conversion, the type and the value each in parentheses. It
      // is written without regard to the overall width.
      if (f_.sharp_v) {
        out_.push_back('(');
        out_.append(v.type()->name);
        out_.append(")(");
        if (addr == 0) {
          out_.append("nil");
        } else {
          Fmt0x(addr);
        }
        out_.push_back(')');
        return;
      }
      if (addr == 0) {
        Pad("<nil>");
      } else {
        const bool sharp = f_.sharp;
        f_.sharp = true;
        FmtInteger(addr, 16, false, 'v', kLower);
        f_.sharp = sharp;
      }
      return;
    case 'p': {
      const bool sharp = f_.sharp;
      // %p has the 0x prefix by default, so the sharp flag takes it away.
      f_.sharp = !sharp;
      FmtInteger(addr, 16, false, 'v', kLower);
      f_.sharp = sharp;
      return;
    }
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      FmtIntegerVerb(addr, false, verb);
      return;
    default:
      BadVerb(v, verb);
      return;
  }
}

// Reports a verb that does not fit as %!verb(type=value), so %d on a string hi shows
// %!d(string=hi) if the type is named string. Printing the value again with v cannot come back
// here, as each kind accepts that verb.
void Printer::BadVerb(const Value& v, char32_t verb) {
  erroring_ = true;
  out_.append("%!");
  AppendRune(out_, verb);
  out_.push_back('(');
  if (v.Valid()) {
    out_.append(v.type()->name);
    out_.push_back('=');
    PrintArg(v, 'v', 0);
  } else {
    // PrintArg sends an absent value here for verbs other than T and v; there is no type to name.
    out_.append("<nil>");
  }
  out_.push_back(')');
  erroring_ = false;
}

bool VerbOk(Kind k, char32_t verb) {
  switch (k) {
    case Kind::kBool:
      return verb == 't' || verb == 'v';
    case Kind::kInt:
    case Kind::kUint:
      return verb == 'v' || verb == 'd' || verb == 'b' || verb == 'o' || verb == 'O' ||
             verb == 'x' || verb == 'X' || verb == 'c' || verb == 'q' || verb == 'U';
    case Kind::kFloat:
      return verb == 'v' || verb == 'g' || verb == 'G' || verb == 'f' || verb == 'F' ||
             verb == 'e' || verb == 'b' || verb == 'x' || verb == 'X' || verb == 'E';
    case Kind::kString:
      return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
    // The remaining kinds decide on the verb themselves or hand it on to their elements.
    default:
      return true;
  }
}

void Printer::FmtBytes(const Value& v, char32_t verb) {
  const std::string_view b = v.AsString();
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharp_v) {
        out_.append("[]byte");
        // Go syntax tells a nil slice from an empty one; the plain form prints both as [].
        if (v.IsNilBytes()) {
          out_.append("(nil)");
          return;
        }
        out_.push_back('{');
        for (std::size_t i = 0; i < b.size(); ++i) {
          if (i > 0) out_.append(", ");
          Fmt0x(static_cast<unsigned char>(b[i]));
        }
        out_.push_back('}');
        return;
      }
      out_.push_back('[');
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out_.push_back(' ');
        // Each byte is formatted as a number of its own, so width and precision apply to it and
        // not to the whole list.
        FmtInteger(static_cast<unsigned char>(b[i]), 10, false, verb, kLower);
      }
      out_.push_back(']');
      return;
    case 's':
    case 'x':
    case 'X':
    case 'q':
      FmtString(b, verb);
      return;
    default:
      // Any other verb applies to each byte.
      out_.push_back('[');
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out_.push_back(' ');
        // Goes through PrintValue so that a verb unfit for a number is reported for each byte.
        PrintValue(Value::Uint(static_cast<unsigned char>(b[i]), &kUint8Type), verb, 1);
      }
      out_.push_back(']');
      return;
  }
}

void Printer::PrintValue(const Value& v, char32_t verb, int depth) {
  // Types with a text form (months, weekdays, durations, times, locations) take it for the text
  // verbs, unless Go syntax is asked for or a bad verb is being reported.
  const bool text_verb = verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
  const bool use_text = text_verb && !erroring_ && !f_.sharp_v;
  // Writes a value by its kind, calling itself for elements. depth is 0 for the argument itself
  // and matters only to pointers: the outermost one is followed, deeper ones print as addresses,
  // so values that point back to themselves do not recurse forever.
  switch (v.kind()) {
    case Kind::kBool:
      if (!VerbOk(Kind::kBool, verb)) return BadVerb(v, verb);
      Pad(v.AsBool() ? "true" : "false");
      return;
    case Kind::kInt:
      // Integer types with names print the name for text verbs, while %d still gives the number.
      if (v.type()->append_text != nullptr && use_text) {
        std::string text;
        v.type()->append_text(text, v.AsInt());
        FmtString(text, verb);
        return;
      }
      if (!VerbOk(Kind::kInt, verb)) return BadVerb(v, verb);
      // The cast keeps the bits; the true argument lets FmtInteger find the sign again.
      FmtIntegerVerb(static_cast<std::uint64_t>(v.AsInt()), true, verb);
      return;
    case Kind::kUint:
      if (!VerbOk(Kind::kUint, verb)) return BadVerb(v, verb);
      FmtIntegerVerb(v.AsUint(), false, verb);
      return;
    case Kind::kFloat:
      if (!VerbOk(Kind::kFloat, verb)) return BadVerb(v, verb);
      FmtFloat(v.AsFloat(), v.type()->bits, verb);
      return;
    case Kind::kString:
      if (!VerbOk(Kind::kString, verb)) return BadVerb(v, verb);
      FmtString(v.AsString(), verb);
      return;
    case Kind::kTime: {
      std::string s;
      if (f_.sharp_v && verb == 'v' && !erroring_) {
        AppendTimeGoString(s, v.AsTime());
        Pad(Truncate(s));
        return;
      }
      AppendTimeString(s, v.AsTime());
      FmtTextForm(v, verb, use_text, s);
      return;
    }
    case Kind::kLocation: {
      // In Go syntax a location is written as a time's GoString writes its zone; the language
      // itself would list the zone's internal tables, which only it has.
      std::string s;
      if (f_.sharp_v && verb == 'v' && !erroring_) {
        AppendLocationGoSyntax(s, v.AsLocation());
        Pad(s);
        return;
      }
      AppendLocationName(s, v.AsLocation());
      FmtTextForm(v, verb, use_text, s);
      return;
    }
    case Kind::kBytes:
      FmtBytes(v, verb);
      return;
    case Kind::kList:
      if (f_.sharp_v) {
        out_.append(v.type()->name);
        out_.push_back('{');
        for (std::size_t i = 0; i < v.ListLen(); ++i) {
          if (i > 0) out_.append(", ");
          // Elements use the same verb and flags, so a verb that does not fit is reported once per
          // element.
          PrintValue(v.ListAt(i), verb, depth + 1);
        }
        out_.push_back('}');
        return;
      }
      out_.push_back('[');
      for (std::size_t i = 0; i < v.ListLen(); ++i) {
        if (i > 0) out_.push_back(' ');
        PrintValue(v.ListAt(i), verb, depth + 1);
      }
      out_.push_back(']');
      return;
    case Kind::kRecord: {
      const RecordType* rt = v.type()->record;
      if (f_.sharp_v) out_.append(v.type()->name);
      out_.push_back('{');
      for (std::size_t i = 0; i < rt->count; ++i) {
        if (i > 0) {
          if (f_.sharp_v) {
            out_.append(", ");
          } else {
            out_.push_back(' ');
          }
        }
        if (f_.plus_v || f_.sharp_v) {
          out_.append(rt->fields[i].name);
          out_.push_back(':');
        }
        // Field values come from the getter, which is given the record's address.
        PrintValue(rt->fields[i].get(v.Ptr()), verb, depth + 1);
      }
      out_.push_back('}');
      return;
    }
    case Kind::kPointer:
      if (v.Ptr() != nullptr && depth == 0) {
        // Records and lists are shown by content after an ampersand, as Go does for the outermost
        // pointer.
        if (v.type()->elem->kind == Kind::kRecord || v.type()->elem->kind == Kind::kList) {
          out_.push_back('&');
          PrintValue(v.Deref(), verb, depth + 1);
          return;
        }
        // A reference to a number prints the number: its address means nothing to a reader.
        // Go syntax has no other way to write it than the address.
        if (!f_.sharp_v) {
          PrintValue(v.Deref(), verb, depth + 1);
          return;
        }
      }
      // Reached for null, for nested pointers and for Go syntax on a pointer to anything but a
      // record or list.
      FmtPointer(v, verb);
      return;
  }
}

void Printer::PrintArg(const Value& v, char32_t verb, int depth) {
  if (!v.Valid()) {
    // An absent value has no type, so both verbs print <nil>; any other verb is an error.
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(v, verb);
    }
    return;
  }
  if (verb == 'T') {
    const bool p = f_.prec_present;
    f_.prec_present = false;
    Pad(v.type()->name);
    f_.prec_present = p;
    return;
  }
  // %p is settled before PrintValue, which would follow an outermost pointer instead of printing
  // its address.
  if (verb == 'p') {
    if (v.kind() == Kind::kPointer) {
      FmtPointer(v, 'p');
    } else {
      BadVerb(v, verb);
    }
    return;
  }
  PrintValue(v, verb, depth);
}

bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// Parses a decimal number at format[i]; returns whether there was one.
bool ParseNum(std::string_view s, std::size_t& i, int& num) {
  num = 0;
  bool isnum = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Tested before each further digit, so num is at most 1000000 when multiplied and cannot
    // overflow an int. Giving up moves i to the end of s, so in the main loop the directive ends
    // as having no verb.
    if (TooLarge(num)) {
      i = s.size();
      num = 0;
      return false;
    }
    num = num * 10 + (s[i] - '0');
    isnum = true;
    ++i;
  }
  return isnum;
}

bool IntFromArg(const Value* args, std::size_t n, std::size_t& arg_num, int& num) {
  bool is_int = false;
  num = 0;
  // Fetches a width or precision given as *. The argument is used up even when it is no integer or
  // is out of range, so later directives still line up; num is then 0.
  if (arg_num < n) {
    const Value& a = args[arg_num];
    if (a.Valid() && a.kind() == Kind::kInt) {
      const std::int64_t x = a.AsInt();
      if (x >= INT32_MIN && x <= INT32_MAX) {
        num = static_cast<int>(x);
        is_int = true;
      }
    } else if (a.Valid() && a.kind() == Kind::kUint) {
      const std::uint64_t x = a.AsUint();
      if (x <= INT32_MAX) {
        num = static_cast<int>(x);
        is_int = true;
      }
    }
    ++arg_num;
    if (TooLarge(num)) {
      num = 0;
      is_int = false;
    }
  }
  return is_int;
}

void Printer::Sprintf(std::string_view format, const Value* args, std::size_t n) {
  const std::size_t end = format.size();
  std::size_t arg_num = 0;
  bool after_index = false;
  bool reordered = false;
  // Reads an explicit index such as [2] and points arg_num at that argument. Text that is no valid
  // index clears good, which later turns the directive into a BADINDEX note.
  auto arg_number = [&](std::size_t& i, bool& good) -> bool {
    if (i >= end || format[i] != '[') return false;
    reordered = true;
    // "[n]": n is one-based.
    std::size_t close = i + 1;
    while (close < end && format[close] != ']') ++close;
    // The shortest index, [n], has three characters. Without one, only the bracket is skipped.
    if (close >= end || end - i < 3) {
      ++i;
      good = false;
      return false;
    }
    std::size_t j = i + 1;
    int idx = 0;
    // Cutting the view at the bracket keeps the parser inside it, and j == close demands that
    // nothing but digits was there.
    const bool ok = ParseNum(format.substr(0, close), j, idx) && j == close;
    i = close + 1;
    if (ok && idx >= 1 && static_cast<std::size_t>(idx) <= n) {
      arg_num = static_cast<std::size_t>(idx - 1);
      return true;
    }
    good = false;
    return ok;
  };
  for (std::size_t i = 0; i < end;) {
    bool good_arg_num = true;
    const std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;
    ClearFlags();
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // Left alignment wins over zero padding in either order; the minus case clears zero in
        // turn.
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // Shortcut for directives with flags alone, such as %d or %+v: a letter right after the
        // flags with an argument at hand needs none of the parsing below.
        if (c >= 'a' && c <= 'z' && arg_num < n) {
          if (c == 'v') {
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          PrintArg(args[arg_num], static_cast<char32_t>(c), 0);
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    // An index at this point may belong to a * width or to the verb itself; after_index remembers
    // it until one of them takes it.
    after_index = arg_number(i, good_arg_num);
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, n, arg_num, f_.wid);
      if (!f_.wid_present) out_.append("%!(BADWIDTH)");
      // A negative width from an argument means left alignment at its absolute value. IntFromArg
      // has limited it to a million, so negating is fine.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, f_.wid);
      // An index must stand directly before a * or the verb, so %[2]5d is an error.
      if (after_index && f_.wid_present) good_arg_num = false;
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;
      after_index = arg_number(i, good_arg_num);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, n, arg_num, f_.prec);
        // A negative precision counts as not given and is reported as BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) out_.append("%!(BADPREC)");
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, f_.prec);
        // A point without digits means precision zero, so %.f prints 3.7 as 4.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }
    if (!after_index) after_index = arg_number(i, good_arg_num);
    if (i >= end) {
      out_.append("%!(NOVERB)");
      break;
    }
    std::size_t len = 1;
    // Decoded as a whole character, so that an unknown verb outside ASCII appears intact in the
    // error note.
    const char32_t verb = DecodeRune(format.substr(i), len);
    i += len;
    // A percent sign uses up no argument, so it is handled before the argument checks.
    if (verb == '%') {
      out_.push_back('%');
    } else if (!good_arg_num) {
      out_.append("%!");
      AppendRune(out_, verb);
      out_.append("(BADINDEX)");
    } else if (arg_num >= n) {
      out_.append("%!");
      AppendRune(out_, verb);
      out_.append("(MISSING)");
    } else {
      if (verb == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[arg_num], verb, 0);
      ++arg_num;
    }
  }
  // Leftover arguments are reported only if no index was used, since explicit indexes may skip
  // arguments on purpose. The flags are cleared so the last directive's width does not affect the
  // report.
  if (!reordered && arg_num < n) {
    ClearFlags();
    out_.append("%!(EXTRA ");
    for (std::size_t k = arg_num; k < n; ++k) {
      if (k > arg_num) out_.append(", ");
      if (!args[k].Valid()) {
        out_.append("<nil>");
      } else {
        out_.append(args[k].type()->name);
        out_.push_back('=');
        PrintArg(args[k], 'v', 0);
      }
    }
    out_.push_back(')');
  }
}

}  // namespace

// Appends to out and keeps what is already there, as do the functions below; args must hold n
// values.
void AppendSprintf(std::string& out, std::string_view format, const Value* args, std::size_t n) {
  Printer p(out);
  p.Sprintf(format, args, n);
}

void AppendSprint(std::string& out, const Value* args, std::size_t n) {
  Printer p(out);
  bool prev_string = false;
  for (std::size_t i = 0; i < n; ++i) {
    const bool is_string = args[i].Valid() && args[i].kind() == Kind::kString;
    // A space goes between two operands only if neither is a string: "a", 1, 2, "b" gives a1 2b.
    if (i > 0 && !is_string && !prev_string) out.push_back(' ');
    p.PrintArg(args[i], 'v', 0);
    prev_string = is_string;
  }
}

void AppendSprintln(std::string& out, const Value* args, std::size_t n) {
  Printer p(out);
  for (std::size_t i = 0; i < n; ++i) {
    // Unlike AppendSprint, operands are separated whatever their kind, and the newline is written
    // even when there are none.
    if (i > 0) out.push_back(' ');
    p.PrintArg(args[i], 'v', 0);
  }
  out.push_back('\n');
}

void AppendPrintable(std::string& out, const Value& v) {
  // An absent value reads <no value> here, where the Printer would write <nil>.
  if (!v.Valid()) {
    out.append("<no value>");
    return;
  }
  // Fast paths for the kinds records are made of.
  switch (v.kind()) {
    case Kind::kString:
      out.append(v.AsString());
      return;
    case Kind::kUint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsUint());
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    case Kind::kInt:
      // Integer types with a text form leave the switch and go through the Printer, which prints
      // their names.
      if (v.type()->append_text == nullptr) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
        out.append(buf, static_cast<std::size_t>(r.ptr - buf));
        return;
      }
      break;
    case Kind::kFloat:
      AppendFloatDefault(out, v.AsFloat(), v.type()->bits);
      return;
    case Kind::kTime:
      AppendTimeString(out, v.AsTime());
      return;
    case Kind::kPointer:
      if (v.Ptr() == nullptr) {
        out.append("<nil>");
        return;
      }
      // Follows pointers all the way down and writes no ampersand before a record or list, which
      // differs from %v.
      AppendPrintable(out, v.Deref());
      return;
    default:
      break;
  }
  Printer p(out);
  p.PrintArg(v, 'v', 0);
}

}  // namespace tmpl
