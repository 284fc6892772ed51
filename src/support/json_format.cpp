#include "support/json_format.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace support {
namespace {

std::atomic<bool> g_no_color{true};

constexpr long kWidth = 80;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kKey = "\x1b[1m\x1b[94m";
constexpr std::string_view kString = "\x1b[32m";
constexpr std::string_view kNumber = "\x1b[33m";
constexpr std::string_view kBool = "\x1b[36m";
constexpr std::string_view kNull = "\x1b[2m";
constexpr std::string_view kEscape = "\x1b[35m";
constexpr std::string_view kBracket = "\x1b[1m";

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool IsDelimiter(char c) {
  return IsSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

// Control bytes that a terminal would act on are shown as escapes instead.
bool IsShownAsEscape(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\v' && c != '\r';
}

void AppendVisible(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (IsShownAsEscape(u)) {
    out += "\\u00";
    out += kHex[u >> 4];
    out += kHex[u & 0xf];
  } else {
    out += c;
  }
}

// Index of the first byte below 0x20 in `s` from `i` on, or s.size(). Such bytes are rare, so
// eight bytes are looked at at once.
std::size_t FindControl(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // Non-zero exactly when one of the eight bytes is below 0x20.
    if (((x - kOnes * 0x20) & ~x & kHigh) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20) ++i;
  return i;
}

// Appends bytes through AppendVisible, copying runs of ordinary bytes at once.
void AppendVisibleRun(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t j = FindControl(s, i);
    out.append(s.data() + i, j - i);
    if (j == s.size()) return;
    AppendVisible(out, s[j]);
    i = j + 1;
  }
}

// Index just past the string that starts with the quote at `p`, or npos when it is not closed.
// A quote ends the string when an even number of backslashes stands before it.
std::size_t StringEnd(std::string_view in, std::size_t p) {
  std::size_t i = p + 1;
  while (i < in.size()) {
    const void* q = std::memchr(in.data() + i, '"', in.size() - i);
    if (q == nullptr) return std::string_view::npos;
    const auto k = static_cast<std::size_t>(static_cast<const char*>(q) - in.data());
    std::size_t b = k;
    while (b > p + 1 && in[b - 1] == '\\') --b;
    if ((k - b) % 2 == 0) return k + 1;
    i = k + 1;
  }
  return std::string_view::npos;
}

std::size_t BareEnd(std::string_view in, std::size_t p) {
  while (p < in.size() && !IsDelimiter(in[p])) ++p;
  return p;
}

// Characters, not bytes: UTF-8 continuation bytes take no column.
long Chars(std::string_view s) {
  long n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

std::string_view BareColor(std::string_view tok) {
  const char c = tok[0];
  if (c == '-' || (c >= '0' && c <= '9')) return kNumber;
  if (c == 't' || c == 'f') return kBool;
  if (c == 'n') return kNull;
  return {};
}

// Appends `text` with its escape sequences (a backslash and one character, or \u and four more)
// in the escape colour, opening `resume` again after each one: always with `resume_at_end`,
// otherwise only where more text follows. Returns whether the text ends with an escape.
bool AppendEscapesColored(std::string& out, std::string_view text, std::string_view resume,
                          bool resume_at_end) {
  std::size_t i = 0;
  while (i < text.size()) {
    const void* bs = std::memchr(text.data() + i, '\\', text.size() - i);
    const std::size_t j =
        bs ? static_cast<std::size_t>(static_cast<const char*>(bs) - text.data()) : text.size();
    AppendVisibleRun(out, text.substr(i, j - i));
    if (j == text.size()) return false;
    std::size_t len = j + 1 < text.size() && text[j + 1] == 'u' ? 6 : 2;
    len = std::min(len, text.size() - j);
    out += kReset;
    out += kEscape;
    AppendVisibleRun(out, text.substr(j, len));
    out += kReset;
    i = j + len;
    if (i < text.size() || resume_at_end) out += resume;
  }
  return i != 0;
}

// A string token (with its quotes, possibly unclosed) in its colour, escape sequences apart.
void ColorString(std::string& out, std::string_view tok, bool key) {
  const std::string_view open = key ? kKey : kString;
  out += open;
  if (!AppendEscapesColored(out, tok, open, /*resume_at_end=*/false)) out += kReset;
}

// The one-pass pretty-printer, colouring as it writes when asked to. Every Write* keeps `col_`,
// the characters on the current line, which decides whether an array fits on one line; it
// counts the text as it would be without colour.
class Pretty {
 public:
  Pretty(std::string_view in, std::string& out, bool color) : in_(in), out_(out), color_(color) {}

  bool Run() {
    SkipSpace();
    if (AtEnd()) return false;
    if (!Value(0)) return false;
    SkipSpace();
    if (!AtEnd()) return false;
    out_ += '\n';
    return true;
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }
  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  bool Value(int depth) {
    const char c = Peek();
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    return Scalar(false);
  }

  bool Scalar(bool key) {
    if (Peek() == '"') {
      const std::size_t end = StringEnd(in_, pos_);
      if (end == std::string_view::npos) return false;
      WriteString(in_.substr(pos_, end - pos_), key);
      pos_ = end;
      return true;
    }
    if (key) return false;
    const std::size_t end = BareEnd(in_, pos_);
    const std::string_view tok = in_.substr(pos_, end - pos_);
    if (tok.empty()) return false;
    const char c = tok[0];
    if (!(c == '-' || (c >= '0' && c <= '9') || tok == "true" || tok == "false" || tok == "null")) {
      return false;
    }
    WriteBare(tok);
    pos_ = end;
    return true;
  }

  bool Object(int depth) {
    if (depth >= kMaxJsonDepth) return false;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return false;
    WriteBracket('{');
    if (Peek() == '}') {
      ++pos_;
      WriteBracket('}');
      return true;
    }
    for (;;) {
      Newline(depth + 1);
      SkipSpace();
      if (AtEnd() || Peek() != '"' || !Scalar(true)) return false;
      SkipSpace();
      if (AtEnd() || Peek() != ':') return false;
      ++pos_;
      WritePlain(": ");
      SkipSpace();
      if (AtEnd() || !Value(depth + 1)) return false;
      const After after = ElementEnd('}', depth);
      if (after != After::kMore) return after == After::kDone;
    }
  }

  // What follows an element of an object or array: "," (another element comes), the closing
  // `close`, written on its own line at `depth`, or something that is not JSON.
  enum class After { kMore, kDone, kBad };
  After ElementEnd(char close, int depth) {
    SkipSpace();
    if (AtEnd()) return After::kBad;
    if (Peek() == ',') {
      ++pos_;
      WritePlain(",");
      return After::kMore;
    }
    if (Peek() != close) return After::kBad;
    ++pos_;
    Newline(depth);
    WriteBracket(close);
    return After::kDone;
  }

  bool Array(int depth) {
    if (depth >= kMaxJsonDepth) return false;
    const long room = kWidth - col_;
    if (room > 3 && SingleLineWidth(room) >= 0) return InlineArray(depth);
    ++pos_;
    SkipSpace();
    if (AtEnd()) return false;
    WriteBracket('[');
    if (Peek() == ']') {
      ++pos_;
      WriteBracket(']');
      return true;
    }
    for (;;) {
      Newline(depth + 1);
      SkipSpace();
      if (AtEnd() || !Value(depth + 1)) return false;
      const After after = ElementEnd(']', depth);
      if (after != After::kMore) return after == After::kDone;
    }
  }

  // The width of the array at pos_ written on one line, or -1 when it holds an object or is
  // wider than `room`. Reads ahead without writing; gives up as soon as the width is exceeded,
  // so it never reads more than about `room` tokens.
  long SingleLineWidth(long room) const {
    long w = 0;
    int depth = 0;
    std::size_t p = pos_;
    while (p < in_.size()) {
      const char c = in_[p];
      if (IsSpace(c)) {
        ++p;
        continue;
      }
      switch (c) {
        case '[':
          ++depth;
          ++w;
          ++p;
          break;
        case ']':
          --depth;
          ++w;
          ++p;
          if (depth == 0) return w <= room ? w : -1;
          break;
        case ',':
          w += 2;
          ++p;
          break;
        case '{':
        case '}':
        case ':':
          return -1;
        case '"': {
          const std::size_t end = StringEnd(in_, p);
          if (end == std::string_view::npos) return -1;
          w += Chars(in_.substr(p, end - p));
          p = end;
          break;
        }
        default: {
          const std::size_t end = BareEnd(in_, p);
          w += Chars(in_.substr(p, end - p));
          p = end;
          break;
        }
      }
      if (w > room) return -1;
    }
    return -1;
  }

  bool InlineArray(int depth) {
    if (depth >= kMaxJsonDepth) return false;
    ++pos_;
    WriteBracket('[');
    SkipSpace();
    if (AtEnd()) return false;
    if (Peek() == ']') {
      ++pos_;
      WriteBracket(']');
      return true;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return false;
      const bool ok = Peek() == '[' ? InlineArray(depth + 1) : Peek() != '{' && Scalar(false);
      if (!ok) return false;
      SkipSpace();
      if (AtEnd()) return false;
      if (Peek() == ',') {
        ++pos_;
        WritePlain(", ");
        continue;
      }
      if (Peek() != ']') return false;
      ++pos_;
      WriteBracket(']');
      return true;
    }
  }

  void Newline(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
    col_ = 2L * level;
  }

  void WritePlain(std::string_view s) {
    out_ += s;
    col_ += static_cast<long>(s.size());
  }

  void WriteBracket(char c) {
    if (color_) {
      out_ += kBracket;
      out_ += c;
      out_ += kReset;
    } else {
      out_ += c;
    }
    ++col_;
  }

  void WriteString(std::string_view tok, bool key) {
    if (color_) {
      ColorString(out_, tok, key);
    } else {
      out_ += tok;
    }
    col_ += Chars(tok);
  }

  void WriteBare(std::string_view tok) {
    if (color_) {
      out_ += BareColor(tok);
      out_ += tok;
      out_ += kReset;
    } else {
      out_ += tok;
    }
    col_ += Chars(tok);
  }

  std::string_view in_;
  std::string& out_;
  const bool color_;
  std::size_t pos_ = 0;
  long col_ = 0;
};

// Colours any text, JSON or not: strings, numbers, literals and brackets are recognised where
// they stand; a string counts as a key while an object waits for a member's name.
void Colorize(std::string_view in, std::string& out) {
  struct Level {
    bool object;
    bool key;
  };
  std::vector<Level> stack;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      const bool key = !stack.empty() && stack.back().key;
      std::size_t end = StringEnd(in, i);
      if (end == std::string_view::npos) end = in.size();
      ColorString(out, in.substr(i, end - i), key);
      i = end;
    } else if (c == '{' || c == '[') {
      stack.push_back({c == '{', c == '{'});
      out += kBracket;
      out += c;
      out += kReset;
      ++i;
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
      out += kBracket;
      out += c;
      out += kReset;
      ++i;
    } else if ((c == ':' || c == ',') && !stack.empty() && stack.back().object) {
      stack.back().key = !stack.back().key;
      out += c;
      ++i;
    } else {
      const std::size_t end = BareEnd(in, i);
      if (end == i) {
        AppendVisible(out, c);
        ++i;
        continue;
      }
      const std::string_view tok = in.substr(i, end - i);
      const std::string_view open = BareColor(tok);
      if (open.empty()) {
        AppendVisibleRun(out, tok);
      } else {
        out += open;
        AppendVisibleRun(out, tok);
        out += kReset;
      }
      i = end;
    }
  }
}

}  // namespace

bool NoColorFrom(const char* no_color_env, bool stdout_is_terminal) {
  if (no_color_env != nullptr && *no_color_env != '\0') return true;
  return !stdout_is_terminal;
}

void InitNoColor() {
  g_no_color.store(NoColorFrom(std::getenv("NO_COLOR"), isatty(STDOUT_FILENO) == 1),
                   std::memory_order_relaxed);
}

bool NoColor() { return g_no_color.load(std::memory_order_relaxed); }

void AppendFormattedJson(std::string& out, std::string_view data, bool pretty, bool color) {
  const std::size_t start = out.size();
  if (pretty) {
    out.reserve(start + data.size() + data.size() / 2 + 16);
    if (Pretty(data, out, color).Run()) return;
    // Not JSON: left as it is, but still coloured where asked.
    out.resize(start);
  }
  if (color) {
    out.reserve(start + data.size() * 3 + 16);
    Colorize(data, out);
    return;
  }
  out += data;
}

// As ColorString does it inside a string: a piece never ends it, so every escape is followed by
// the string's colour again.
void AppendColoredStringPiece(std::string& out, std::string_view piece) {
  AppendEscapesColored(out, piece, kString, /*resume_at_end=*/true);
}

std::string FormatJson(bool pretty, bool color, std::string_view data) {
  std::string out;
  AppendFormattedJson(out, data, pretty, color && !NoColor());
  return out;
}

}  // namespace support
