#include "record/json_tree.hpp"

#include <charconv>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/json_writer.hpp"

namespace record {

namespace {

using json = nlohmann::json;
constexpr std::size_t npos = std::string_view::npos;

// A value may sit inside at most this many arrays and objects.
constexpr std::size_t kMaxDepth = 64;

// The JSON library reads a copy of the text of the same length (or shorter, see `too_deep`), so
// that the offsets in its errors are offsets into the caller's text. The copy differs where the
// library would refuse or misread what this reader accepts:
//  - A byte of a string that is not UTF-8 becomes '?'; the string is decoded again around it.
//  - A \u escape of half a surrogate pair becomes \ufffd.
//  - A number beyond the range of a double becomes a small one of the same length; the tree gets
//    the original text, and the field that holds it says that it is out of range.
//  - A NUL byte outside strings (the library's end of text) and a leading byte order mark
//    (which the library skips) become a byte that starts no JSON token.
// A value nested too deeply ends the copy where it starts: the library then reports any earlier
// error first, and otherwise the end of the copy, which is taken for the nesting error.
struct Prepared {
  // A string with bytes that are not UTF-8.
  struct RawString {
    std::size_t ordinal;             // among all strings of the text, keys included
    std::size_t open;                // offset of the opening quotation mark
    std::size_t close;               // offset of the closing one
    std::vector<std::size_t> bytes;  // offsets of the bytes that are not UTF-8
  };
  // A number replaced in the copy.
  struct BigNumber {
    std::size_t ordinal;  // among all numbers of the text
    std::string text;
  };

  std::string copy;
  std::vector<RawString> raw_strings;  // in text order
  std::vector<BigNumber> big_numbers;  // in text order
  std::optional<std::size_t> too_deep;
};

// A control character starts no JSON token, so the library reads it as the stray byte it stands
// for.
constexpr char kStrayByte = '\x01';

// Reports whether the library refuses a number as too large for a double, and where.
struct OverflowProbe {
  std::size_t overflow_at = 0;

  bool null() { return true; }
  bool boolean(bool /*v*/) { return true; }
  bool number_integer(json::number_integer_t /*v*/) { return true; }
  bool number_unsigned(json::number_unsigned_t /*v*/) { return true; }
  bool number_float(json::number_float_t /*v*/, const json::string_t& /*s*/) { return true; }
  bool string(json::string_t& /*s*/) { return true; }
  bool binary(json::binary_t& /*b*/) { return true; }
  bool start_object(std::size_t /*n*/) { return true; }
  bool key(json::string_t& /*s*/) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t /*n*/) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const json::exception& ex) {
    if (ex.id == 406) overflow_at = position;
    return false;
  }
};

class Preparer {
 public:
  explicit Preparer(std::string_view text) : in_(text) { p_.copy.assign(text); }

  Prepared Run() && {
    std::size_t i = 0;
    while (i < in_.size()) {
      const char c = in_[i];
      if (c == '"') {
        i = String(i);
        continue;
      }
      if (c == '-' || (c >= '0' && c <= '9')) {
        i = Number(i);
        continue;
      }
      if (c == '\0' || (i == 0 && c == '\xEF')) p_.copy[i] = kStrayByte;
      if (c == '[' || c == '{') open_.push_back(c);
      if ((c == ']' || c == '}') && !open_.empty()) open_.pop_back();
      // A value starts after ':', '[' and an array's ','. Brackets are counted without checking
      // that they match: a mismatch is an error the library reports before any value that this
      // count could misplace.
      const bool value_next =
          c == ':' || c == '[' || (c == ',' && !open_.empty() && open_.back() == '[');
      if (value_next && open_.size() > kMaxDepth && EndBeforeValue(c, i + 1)) break;
      ++i;
    }
    return std::move(p_);
  }

 private:
  // The string whose opening quotation mark is at `open`; returns the offset after it.
  std::size_t String(std::size_t open) {
    Prepared::RawString raw{strings_++, open, 0, {}};
    std::size_t i = open + 1;
    while (i < in_.size() && in_[i] != '"') {
      if (in_[i] == '\\') {
        i = Escape(i);
        continue;
      }
      const std::size_t len = support::Utf8SequenceLength(in_.substr(i));
      if (len == 0) {
        p_.copy[i] = '?';
        raw.bytes.push_back(i++);
      } else {
        i += len;
      }
    }
    if (i >= in_.size()) return in_.size();  // unterminated: the library says so
    if (!raw.bytes.empty()) {
      raw.close = i;
      p_.raw_strings.push_back(std::move(raw));
    }
    return i + 1;
  }

  // The escape whose backslash is at `at`; returns the offset after it. Malformed escapes are
  // left for the library to report.
  std::size_t Escape(std::size_t at) {
    if (at + 1 >= in_.size() || in_[at + 1] != 'u') return at + 2;
    const int hi = Hex4(at + 2);
    if (hi < 0) return at + 2;
    if (hi >= 0xD800 && hi <= 0xDBFF) {
      const int lo = in_.substr(at + 6, 2) == "\\u" ? Hex4(at + 8) : -1;
      if (lo >= 0xDC00 && lo <= 0xDFFF) return at + 12;  // a whole pair
    } else if (hi < 0xDC00 || hi > 0xDFFF) {
      return at + 6;
    }
    p_.copy.replace(at + 2, 4, "fffd");
    return at + 6;
  }

  // The value of the four hex digits at `at`, or -1.
  int Hex4(std::size_t at) const {
    if (at + 4 > in_.size()) return -1;
    const char* first = in_.data() + at;
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(first, first + 4, v, 16);
    return ec == std::errc() && end == first + 4 ? static_cast<int>(v) : -1;
  }

  // The run of number characters that starts at `at`; returns the offset after it. In a valid
  // text the run is one number; only a number at its start can be valid where it stands.
  std::size_t Number(std::size_t at) {
    std::size_t end = in_.find_first_not_of("0123456789+-.eE", at);
    if (end == npos) end = in_.size();
    const std::string_view run = in_.substr(at, end - at);
    // Only an exponent or more than 308 digits can go beyond the range of a double.
    if (run.find_first_of("eE") != npos || run.size() > 308) {
      OverflowProbe probe;
      json::sax_parse(run, &probe);
      if (const std::size_t len = probe.overflow_at; len > 2) {
        p_.big_numbers.push_back({numbers_, std::string(run.substr(0, len))});
        p_.copy.replace(at, len, "1e" + std::string(len - 2, '0'));
      }
    }
    ++numbers_;
    return end;
  }

  // Ends the copy where the value after `from` starts (an array that closes at once holds none).
  bool EndBeforeValue(char opener, std::size_t from) {
    std::size_t at = in_.find_first_not_of(" \t\n\r", from);
    if (at == npos) at = in_.size();
    if (opener == '[' && at < in_.size() && in_[at] == ']') return false;
    p_.too_deep = at;
    p_.copy.resize(at);
    return true;
  }

  std::string_view in_;
  Prepared p_;
  std::vector<char> open_;  // '[' or '{' of each container around the current offset
  std::size_t strings_ = 0;
  std::size_t numbers_ = 0;
};

// The length of the token that ends `t`, the library's record of what it read last (which
// restarts at each string and number, but not at other tokens).
std::size_t TokenLength(std::string_view t) {
  if (t.ends_with('"')) return t.size();
  if (!t.empty() && t.find_first_not_of("0123456789+-.eE") == npos) return t.size();
  if (t.ends_with("false")) return 5;
  if (t.ends_with("true") || t.ends_with("null")) return 4;
  return 1;
}

// A syntax error in this reader's own words. The library's message names the rule it was in
// ("while parsing object key") and, for a token it could not read, its complaint about it.
// `at_end`: the library had read the whole text.
std::string_view Problem(std::string_view what, bool at_end) {
  const auto has = [what](std::string_view s) { return what.find(s) != npos; };
  // Where the grammar wanted something else, say what it wanted (as long as a string key was
  // allowed, a broken one is reported as a string)...
  if (has("; expected end of input")) return "unexpected text after the record";
  if (has("while parsing object key") && !has("invalid string")) return "expected a key";
  if (has("while parsing object separator")) return "expected :";
  if (has("while parsing object -")) return "expected , or }";
  if (has("while parsing array")) return "expected , or ]";
  // ...otherwise what is wrong with the value or key at hand.
  if (has("control character")) return "control character in string";
  if (has("missing closing quote")) return "unterminated string";
  if (has("after backslash")) return at_end ? "unterminated string" : "bad escape";
  if (has("'\\u'")) return "bad \\u escape";
  if (has("invalid number")) return "bad number";
  if (has("unexpected end of input")) return "unexpected end";
  return "unexpected character";
}

// Builds the tree from the library's events.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const Prepared& p) : text_(text), p_(p) {}

  bool null() {
    Add(JsonNode::Kind::kNull);
    return true;
  }
  bool boolean(bool v) {
    Add(JsonNode::Kind::kBool).b = v;
    return true;
  }
  // Only a number with a minus sign is signed; "-0" keeps its sign, so that it is no whole
  // number 0 to the fields either.
  bool number_integer(json::number_integer_t v) {
    return AddNumber(v == 0 ? "-0" : std::to_string(v));
  }
  bool number_unsigned(json::number_unsigned_t v) { return AddNumber(std::to_string(v)); }
  bool number_float(json::number_float_t /*v*/, const json::string_t& s) { return AddNumber(s); }
  bool string(json::string_t& s) {
    Add(JsonNode::Kind::kString).text = Text(s);
    return true;
  }
  bool binary(json::binary_t& /*b*/) { return true; }  // not in JSON texts
  bool start_object(std::size_t /*n*/) {
    open_.push_back(&Add(JsonNode::Kind::kObject));
    return true;
  }
  bool key(json::string_t& s) {
    open_.back()->keys.push_back(Text(s));
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*n*/) {
    open_.push_back(&Add(JsonNode::Kind::kArray));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  // `position` counts the bytes the library read, the end of the copy as one more.
  bool parse_error(std::size_t position, const std::string& last_token, const json::exception& ex) {
    const std::size_t size = p_.copy.size();
    if (position > size && p_.too_deep) {
      error_ = support::Error::Format("invalid JSON at byte {}: nested too deeply", size);
      return false;
    }
    const std::string_view what = ex.what();
    std::size_t at = size;
    if (position <= size) {
      const bool unreadable = what.find("; last read: '") != npos;
      at = position - (unreadable ? 1 : TokenLength(last_token));
    }
    error_ = support::Error::Format("invalid JSON at byte {}: {}", at, Problem(what, at == size));
    return false;
  }

  JsonNode& root() { return root_; }
  const support::Error& error() const { return error_; }

 private:
  JsonNode& Add(JsonNode::Kind kind) {
    JsonNode& n = open_.empty() ? root_ : open_.back()->items.emplace_back();
    n.kind = kind;
    return n;
  }

  bool AddNumber(std::string text) {
    const std::size_t ordinal = numbers_++;
    if (next_big_ < p_.big_numbers.size() && p_.big_numbers[next_big_].ordinal == ordinal) {
      text = p_.big_numbers[next_big_++].text;
    }
    Add(JsonNode::Kind::kNumber).text = std::move(text);
    return true;
  }

  std::string Text(json::string_t& s) {
    const std::size_t ordinal = strings_++;
    if (next_raw_ < p_.raw_strings.size() && p_.raw_strings[next_raw_].ordinal == ordinal) {
      return Decode(p_.raw_strings[next_raw_++]);
    }
    return std::move(s);
  }

  // A string with bytes that are not UTF-8: the library decodes the parts between them (none
  // falls inside an escape, or the text would not have parsed), the bytes stay as they are.
  std::string Decode(const Prepared::RawString& raw) const {
    std::string out;
    std::size_t from = raw.open + 1;
    for (const std::size_t at : raw.bytes) {
      AppendDecoded(out, from, at);
      out.push_back(text_[at]);
      from = at + 1;
    }
    AppendDecoded(out, from, raw.close);
    return out;
  }

  void AppendDecoded(std::string& out, std::size_t from, std::size_t to) const {
    const std::string_view part = std::string_view(p_.copy).substr(from, to - from);
    if (part.find('\\') == npos) {
      out.append(part);
      return;
    }
    const json j = json::parse("\"" + std::string(part) + "\"", nullptr, false);
    if (j.is_string()) out.append(j.get_ref<const std::string&>());
  }

  std::string_view text_;
  const Prepared& p_;
  JsonNode root_;
  std::vector<JsonNode*> open_;  // the arrays and objects being filled, innermost last
  std::size_t strings_ = 0;
  std::size_t numbers_ = 0;
  std::size_t next_raw_ = 0;
  std::size_t next_big_ = 0;
  support::Error error_;
};

}  // namespace

support::Result<JsonNode> ParseJsonTree(std::string_view text) {
  const Prepared p = Preparer(text).Run();
  TreeBuilder tree(text, p);
  if (!json::sax_parse(p.copy, &tree)) return tree.error();
  return std::move(tree.root());
}

}  // namespace record
