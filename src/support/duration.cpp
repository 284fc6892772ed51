/*
 * Converts between nanosecond counts and duration texts. Formatting fills a buffer from its end
 * towards its start, so the unit letter goes in first, then the fraction, then the whole number.
 * Parsing consumes number and unit pairs from the front and adds them up in unsigned arithmetic,
 * applying the sign last. Both directions work on the magnitude, which lets the most negative
 * count, whose magnitude is 2^63, pass through.
 */
#include "support/duration.hpp"

#include <cstdint>

#include "support/json_writer.hpp"

namespace support {
namespace {

constexpr std::uint64_t kNs = 1;
constexpr std::uint64_t kUs = 1000 * kNs;
constexpr std::uint64_t kMs = 1000 * kUs;
constexpr std::uint64_t kS = 1000 * kMs;
constexpr std::uint64_t kM = 60 * kS;
constexpr std::uint64_t kH = 60 * kM;
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |minimum| of a signed 64-bit value

// Writes v / 10^prec's fraction (".5", nothing when zero) before `w`; returns the new start and
// v / 10^prec.
char* Frac(char* w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so nothing is written until the first non-zero one, which drops
    // trailing zeros. With v = 1500 and prec = 3 the digits are 0, 0, 5: ".5" is written and v
    // ends as 1.
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* Int(char* w, std::uint64_t v) {
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The quoted form of a text in error messages: \" and \\ escaped, control bytes and bytes that
// are not UTF-8 as \xNN.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // A length above zero means a whole sequence is copied unchanged; otherwise this single byte
      // falls through to the \x form below.
      const std::size_t n = Utf8SequenceLength(s.substr(i));
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
    ++i;
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Matches case-sensitively and leaves `unit` untouched when it returns false.
bool UnitOf(std::string_view u, std::uint64_t& unit) {
  if (u == "ns") {
    unit = kNs;
  } else if (u == "us" || u == "\xc2\xb5s" /* U+00B5 */ || u == "\xce\xbcs" /* U+03BC */) {
    unit = kUs;
  } else if (u == "ms") {
    unit = kMs;
  } else if (u == "s") {
    unit = kS;
  } else if (u == "m") {
    unit = kM;
  } else if (u == "h") {
    unit = kH;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text, "-2562047h47m16.854775808s" for the minimum value, takes 25 bytes.
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Through unsigned arithmetic so that the minimum value has a magnitude too.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  if (u < kS) {
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    if (u < kUs) {
      *--w = 'n';
    } else if (u < kMs) {
      // The two bytes of the UTF-8 micro sign go in last byte first, because the buffer fills
      // backwards.
      prec = 3;
      *--w = '\xb5';
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = Frac(w, u, prec);
    w = Int(w, u);
  } else {
    *--w = 's';
    // Frac leaves whole seconds in u. For 3723.5 s it writes ".5" and leaves 3723; then 3723 % 60
    // gives 3 seconds, 62 % 60 gives 2 minutes, and 1 hour remains.
    w = Frac(w, u, 9);
    w = Int(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = Int(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = Int(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

Result<Duration> ParseDuration(std::string_view s) {
  // `s` shrinks as it is read, so the full text is kept for the error messages.
  const std::string_view orig = s;
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only this exact text may lack a unit; "00" goes on to the missing unit error.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // The integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit stays within 64 bits.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what 64 bits hold are read but add no precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t k = 0;
      for (; k < s.size() && IsDigit(s[k]); ++k) {
        // Once one digit does not fit, later ones are skipped too, and `scale` stops growing with
        // `f` so that f / scale keeps its value.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit: everything up to the next number.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = 0;
    if (!UnitOf(u, unit)) {
      return Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    // Keeps the product within 2^63; for hours the largest whole number accepted is 2562047.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For "1.5h", v is already 3.6e12, f is 5 and scale is 10, so 5 * 3.6e11 = 1.8e12 is added.
    // The cast drops anything below a nanosecond.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negating in unsigned form lets a total of exactly 2^63 become the minimum value. Without a
  // minus sign that total has no signed counterpart, hence the stricter check that follows.
  if (neg) return Duration(static_cast<std::int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace support
