#include "record/record_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tmpl/format.hpp"
#include "tmpl/time.hpp"

namespace record {

namespace {

// A parsed JSON value; numbers keep their text so that each field reads them at its own width.
struct JNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool b = false;
  std::string text;  // number text or decoded string
  std::vector<JNode> items;      // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to items
};

constexpr int kMaxDepth = 64;

class JsonParser {
 public:
  explicit JsonParser(std::string_view s) : s_(s) {}

  bool Parse(JNode& out) {
    SkipSpace();
    if (!Value(out, 0)) return false;
    SkipSpace();
    if (i_ != s_.size()) return Fail("unexpected text after the record");
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = "invalid JSON at byte " + std::to_string(i_) + ": " + what;
    return false;
  }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return Fail("unexpected character");
    i_ += word.size();
    return true;
  }
  bool Value(JNode& out, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    if (i_ >= s_.size()) return Fail("unexpected end");
    const char c = s_[i_];
    switch (c) {
      case '{':
        return Object(out, depth);
      case '[':
        return Array(out, depth);
      case '"':
        out.kind = JNode::Kind::kString;
        return String(out.text);
      case 't':
        out.kind = JNode::Kind::kBool;
        out.b = true;
        return Literal("true");
      case 'f':
        out.kind = JNode::Kind::kBool;
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
        return Fail("unexpected character");
    }
  }
  bool Number(JNode& out) {
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return Fail("bad number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return Fail("bad number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return Fail("bad number");
    }
    out.kind = JNode::Kind::kNumber;
    out.text = std::string(s_.substr(start, i_ - start));
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(char32_t& r) {
    if (i_ + 4 > s_.size()) return Fail("bad \\u escape");
    r = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = Hex(s_[i_++]);
      if (h < 0) return Fail("bad \\u escape");
      r = r * 16 + static_cast<char32_t>(h);
    }
    return true;
  }
  // Bytes are taken as they stand, valid UTF-8 or not: sensors may send any bytes.
  bool String(std::string& out) {
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) return Fail("unterminated string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return Fail("unterminated string");
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t r = 0;
          if (!Hex4(r)) return false;
          if (r >= 0xD800 && r <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const std::size_t save = i_;
            i_ += 2;
            char32_t lo = 0;
            if (!Hex4(lo)) return false;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
            }
          }
          tmpl::AppendRune(out, r);  // a lone surrogate becomes U+FFFD
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
  }
  bool Array(JNode& out, int depth) {
    out.kind = JNode::Kind::kArray;
    ++i_;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      SkipSpace();
      if (!Value(out.items.back(), depth + 1)) return false;
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      return Fail("expected , or ]");
    }
  }
  bool Object(JNode& out, int depth) {
    out.kind = JNode::Kind::kObject;
    ++i_;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != '"') return Fail("expected a key");
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return Fail("expected :");
      ++i_;
      SkipSpace();
      out.keys.push_back(std::move(key));
      out.items.emplace_back();
      if (!Value(out.items.back(), depth + 1)) return false;
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      return Fail("expected , or }");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
};

support::Error FieldError(const std::string& field, const std::string& what) {
  return support::Error::New("record: " + field + ": " + what);
}

// The last member called `key` (as JSON decoders keep the last of duplicates), or null.
const JNode* Member(const JNode& obj, std::string_view key) {
  const JNode* found = nullptr;
  for (std::size_t i = 0; i < obj.keys.size(); ++i) {
    if (obj.keys[i] == key) found = &obj.items[i];
  }
  return found;
}

support::Status ReadUint(const JNode* n, const std::string& field, std::uint64_t max, std::uint64_t& out) {
  const std::string want = "want a whole number from 0 to " + std::to_string(max);
  if (n->kind != JNode::Kind::kNumber || n->text.find_first_of(".eE-") != std::string::npos) {
    return FieldError(field, want);
  }
  errno = 0;
  const unsigned long long v = std::strtoull(n->text.c_str(), nullptr, 10);
  if (errno == ERANGE || v > max) return FieldError(field, want);
  out = v;
  return {};
}

support::Status ReadText(const JNode* n, const std::string& field, std::string& out) {
  if (n->kind != JNode::Kind::kString) return FieldError(field, "want a text");
  out = n->text;
  return {};
}

support::Status ReadFloat(const JNode* n, const std::string& field, float& out) {
  if (n->kind == JNode::Kind::kString) {
    if (n->text == "NaN") {
      out = std::numeric_limits<float>::quiet_NaN();
      return {};
    }
    if (n->text == "+Inf") {
      out = std::numeric_limits<float>::infinity();
      return {};
    }
    if (n->text == "-Inf") {
      out = -std::numeric_limits<float>::infinity();
      return {};
    }
  }
  if (n->kind != JNode::Kind::kNumber) return FieldError(field, "want a number or \"NaN\", \"+Inf\", \"-Inf\"");
  errno = 0;
  const float v = std::strtof(n->text.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return FieldError(field, "number out of the range of a 32-bit float");
  out = v;
  return {};
}

support::Status ReadChannel(const JNode& n, const std::string& field, jsonValue& v) {
  if (n.kind != JNode::Kind::kObject) return FieldError(field, "want an object");
  std::uint64_t u = 0;
  if (const JNode* m = Member(n, "channel")) {
    if (auto err = ReadUint(m, field + ".channel", 255, u); !err.IsOk()) return err;
    v.Number = static_cast<std::uint8_t>(u);
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &v.Name}, {"symbol", &v.Symbol}, {"unit", &v.Unit}, {"fmt", &v.Fmt}};
  for (const auto& [key, dst] : texts) {
    if (const JNode* m = Member(n, key)) {
      if (auto err = ReadText(m, field + "." + key, *dst); !err.IsOk()) return err;
    }
  }
  if (const JNode* m = Member(n, "value")) {
    if (auto err = ReadFloat(m, field + ".value", v.Value); !err.IsOk()) return err;
  }
  return {};
}

}  // namespace

support::Result<RecordFile> ReadRecordJson(std::string_view text) {
  JNode root;
  JsonParser p(text);
  if (!p.Parse(root)) return support::Error::New("record: " + p.error());
  if (root.kind != JNode::Kind::kObject) return support::Error::New("record: want a JSON object");
  RecordFile rf;
  jsonMeas& m = rf.meas;
  m.Time = tmpl::TimeUtc(-62135596800, 0);  // the zero time, as for a record never stamped
  std::uint64_t u = 0;
  if (const JNode* n = Member(root, "serial")) {
    if (auto err = ReadUint(n, "serial", 0xFFFFFFFFu, u); !err.IsOk()) return err;
    m.Serial = static_cast<std::uint32_t>(u);
  }
  if (const JNode* n = Member(root, "name")) {
    if (auto err = ReadText(n, "name", m.Name); !err.IsOk()) return err;
  }
  if (const JNode* n = Member(root, "time")) {
    std::string t;
    if (auto err = ReadText(n, "time", t); !err.IsOk()) return err;
    auto parsed = tmpl::ParseRfc3339(t);
    if (!parsed.ok()) return FieldError("time", parsed.error().Text());
    m.Time = tmpl::TimeLocal(parsed->sec, parsed->nsec);
  }
  if (const JNode* n = Member(root, "cnt")) {
    if (n->kind != JNode::Kind::kNull) {
      if (auto err = ReadUint(n, "cnt", 255, u); !err.IsOk()) return err;
      m.Counter = static_cast<std::uint8_t>(u);
    }
  }
  if (const JNode* n = Member(root, "flags")) {
    if (auto err = ReadText(n, "flags", m.Flags); !err.IsOk()) return err;
  }
  if (const JNode* n = Member(root, "values")) {
    if (n->kind != JNode::Kind::kArray) return FieldError("values", "want an array");
    m.Values.resize(n->items.size());
    for (std::size_t i = 0; i < n->items.size(); ++i) {
      if (auto err = ReadChannel(n->items[i], "values[" + std::to_string(i) + "]", m.Values[i]); !err.IsOk()) {
        return err;
      }
    }
  }
  if (const JNode* n = Member(root, "ch")) {
    if (n->kind != JNode::Kind::kNull) {
      if (auto err = ReadUint(n, "ch", 255, u); !err.IsOk()) return err;
      if (u >= m.Values.size()) {
        return FieldError("ch", "index " + std::to_string(u) + " is not in values (" + std::to_string(m.Values.size()) +
                                    " entries)");
      }
      rf.ch = static_cast<std::size_t>(u);
    }
  }
  return rf;
}

}  // namespace record
