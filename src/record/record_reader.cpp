#include "record/record_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_writer.hpp"
#include "tmpl/time.hpp"

namespace record {

namespace {

using Json = nlohmann::json;

// A value may sit inside at most this many arrays and objects.
constexpr std::size_t kMaxDepth = 64;

support::Error FieldError(const std::string& field, const std::string& what) {
  return support::Error::New("record: " + field + ": " + what);
}

// The JSON library reads UTF-8 only, but a record's texts may hold any bytes, as a sensor's own
// name may. Each byte of a string that is not UTF-8 reaches the library as '?' (so the text keeps
// its length, and the library's error offsets are offsets into the caller's text), and the
// string is put together again from the bytes and the parts between them, which the library
// decodes.
struct RawBytes {
  std::string text;  // what the library reads
  // The strings that hold such bytes, by their place among all strings of the text, keys
  // included, with their bytes kept.
  std::map<std::size_t, std::string> strings;
};

std::string DecodePart(std::string_view part) {
  std::string quoted;
  quoted.reserve(part.size() + 2);
  quoted.push_back('"');
  quoted.append(part);
  quoted.push_back('"');
  const Json j = Json::parse(quoted, nullptr, false);
  return j.is_string() ? j.get<std::string>() : std::string();
}

RawBytes MarkRawBytes(std::string_view text) {
  RawBytes out{std::string(text), {}};
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    // A string runs to the next quotation mark that no backslash escapes. If the text is not
    // JSON, strings found here may not be the library's, but then the library fails anyway.
    std::string kept;
    std::size_t part = i + 1;
    bool raw = false;
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') {
      if (text[j] == '\\') {
        j += 2;
      } else if (const std::size_t n = support::Utf8SequenceLength(text.substr(j)); n > 0) {
        j += n;
      } else {
        kept += DecodePart(text.substr(part, j - part));
        kept += text[j];
        out.text[j] = '?';
        raw = true;
        part = ++j;
      }
    }
    j = std::min(j, text.size());
    if (raw) {
      kept += DecodePart(text.substr(part, j - part));
      out.strings.emplace(ordinal, std::move(kept));
    }
    ++ordinal;
    i = j;
  }
  return out;
}

// Builds the document from the library's events. Numbers are kept as the fields read them: a
// whole number without a sign as it is; any other number as its nearest 32-bit float, read from
// its text (through the library's double it could round the other way), or as an infinity
// where it is beyond a float's range, which no JSON number stands for.
class RecordBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit RecordBuilder(const RawBytes& raw) : raw_(raw) {}

  bool null() override { return Add(nullptr); }
  bool boolean(bool v) override { return Add(v); }
  // Only a number with a minus sign is signed, "-0" too: its zero keeps the sign.
  bool number_integer(number_integer_t v) override {
    return Add(v == 0 ? -0.0F : static_cast<float>(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return Add(v); }
  bool number_float(number_float_t /*v*/, const string_t& s) override {
    return Add(std::strtof(s.c_str(), nullptr));
  }
  bool string(string_t& s) override { return Add(Text(s)); }
  bool binary(binary_t& /*b*/) override { return true; }  // not in JSON texts
  bool start_object(std::size_t /*n*/) override { return Open(Json::object()); }
  bool key(string_t& s) override {
    key_ = Text(s);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*n*/) override { return Open(Json::array()); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  // `position` counts the bytes read, the end of the text as one more.
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const Json::exception& ex) override {
    error_ = support::Error::Format("record: invalid JSON at byte {}: {}",
                                    position > 0 ? position - 1 : 0, ex.what());
    return false;
  }

  Json& root() { return root_; }
  const support::Error& error() const { return error_; }

 private:
  // Adds `v` where the parser stands; null when it is nested too deeply.
  Json* Place(Json v) {
    if (open_.size() > kMaxDepth) {
      error_ = support::Error::Format(
          "record: invalid JSON: a value inside more than {} arrays and objects", kMaxDepth);
      return nullptr;
    }
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& member = parent[key_];  // of duplicate keys, the last one counts
    member = std::move(v);
    return &member;
  }
  bool Add(Json v) { return Place(std::move(v)) != nullptr; }
  // An array or object stays where it is placed while it is open: its parent gets no other
  // value before it is closed.
  bool Open(Json v) {
    Json* at = Place(std::move(v));
    if (at != nullptr) open_.push_back(at);
    return at != nullptr;
  }

  std::string Text(string_t& s) {
    const auto raw = raw_.strings.find(strings_++);
    return raw == raw_.strings.end() ? std::move(s) : raw->second;
  }

  const RawBytes& raw_;
  Json root_;
  std::vector<Json*> open_;  // the arrays and objects being filled, innermost last
  std::string key_;
  std::size_t strings_ = 0;
  support::Error error_;
};

// The last member called `key`, or null.
const Json* Member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

support::Status ReadUint(const Json& n, const std::string& field, std::uint64_t max,
                         std::uint64_t& out) {
  if (!n.is_number_unsigned() || n.get<std::uint64_t>() > max) {
    return FieldError(field, "want a whole number from 0 to " + std::to_string(max));
  }
  out = n.get<std::uint64_t>();
  return {};
}

support::Status ReadText(const Json& n, const std::string& field, std::string& out) {
  if (!n.is_string()) return FieldError(field, "want a text");
  out = n.get<std::string>();
  return {};
}

support::Status ReadFloat(const Json& n, const std::string& field, float& out) {
  if (n.is_string()) {
    const auto& s = n.get_ref<const std::string&>();
    if (s == "NaN") {
      out = std::numeric_limits<float>::quiet_NaN();
      return {};
    }
    if (s == "+Inf") {
      out = std::numeric_limits<float>::infinity();
      return {};
    }
    if (s == "-Inf") {
      out = -std::numeric_limits<float>::infinity();
      return {};
    }
  }
  if (n.is_number_unsigned()) {
    out = static_cast<float>(n.get<std::uint64_t>());
    return {};
  }
  if (!n.is_number_float())
    return FieldError(field, "want a number or \"NaN\", \"+Inf\", \"-Inf\"");
  const double v = n.get<double>();
  if (std::isinf(v)) return FieldError(field, "number out of the range of a 32-bit float");
  out = static_cast<float>(v);
  return {};
}

support::Status ReadChannel(const Json& n, const std::string& field, jsonValue& v) {
  if (!n.is_object()) return FieldError(field, "want an object");
  std::uint64_t u = 0;
  if (const Json* m = Member(n, "channel")) {
    if (auto err = ReadUint(*m, field + ".channel", 255, u); !err.IsOk()) return err;
    v.Number = static_cast<std::uint8_t>(u);
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &v.Name}, {"symbol", &v.Symbol}, {"unit", &v.Unit}, {"fmt", &v.Fmt}};
  for (const auto& [key, dst] : texts) {
    if (const Json* m = Member(n, key)) {
      if (auto err = ReadText(*m, field + "." + key, *dst); !err.IsOk()) return err;
    }
  }
  if (const Json* m = Member(n, "value")) {
    if (auto err = ReadFloat(*m, field + ".value", v.Value); !err.IsOk()) return err;
  }
  return {};
}

// Reads `text` as JSON, which holds no NUL byte (the library would take one for the end of the
// text) and starts with no byte order mark (which the library would skip).
support::Result<Json> ParseRecordJson(std::string_view text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return support::Error::Format("record: invalid JSON at byte {}: NUL byte", nul);
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    return support::Error::New("record: invalid JSON at byte 0: byte order mark");
  }
  const RawBytes raw = MarkRawBytes(text);
  RecordBuilder builder(raw);
  if (!Json::sax_parse(raw.text, &builder)) return builder.error();
  return std::move(builder.root());
}

}  // namespace

support::Result<RecordFile> ReadRecordJson(std::string_view text) {
  auto parsed = ParseRecordJson(text);
  if (!parsed.ok()) return parsed.error();
  const Json& root = *parsed;
  if (!root.is_object()) return support::Error::New("record: want a JSON object");
  RecordFile rf;
  jsonMeas& m = rf.meas;
  m.Time = tmpl::TimeUtc(-tmpl::kZeroTimeToUnix, 0);  // as for a record never stamped
  std::uint64_t u = 0;
  if (const Json* n = Member(root, "serial")) {
    if (auto err = ReadUint(*n, "serial", 0xFFFFFFFFu, u); !err.IsOk()) return err;
    m.Serial = static_cast<std::uint32_t>(u);
  }
  if (const Json* n = Member(root, "name")) {
    if (auto err = ReadText(*n, "name", m.Name); !err.IsOk()) return err;
  }
  if (const Json* n = Member(root, "time")) {
    std::string t;
    if (auto err = ReadText(*n, "time", t); !err.IsOk()) return err;
    auto time = tmpl::ParseRfc3339(t);
    if (!time.ok()) return FieldError("time", time.error().Text());
    m.Time = tmpl::TimeLocal(time->sec, time->nsec);
  }
  if (const Json* n = Member(root, "cnt"); n != nullptr && !n->is_null()) {
    if (auto err = ReadUint(*n, "cnt", 255, u); !err.IsOk()) return err;
    m.Counter = static_cast<std::uint8_t>(u);
  }
  if (const Json* n = Member(root, "flags")) {
    if (auto err = ReadText(*n, "flags", m.Flags); !err.IsOk()) return err;
  }
  if (const Json* n = Member(root, "values")) {
    if (!n->is_array()) return FieldError("values", "want an array");
    m.Values.resize(n->size());
    for (std::size_t i = 0; i < n->size(); ++i) {
      if (auto err = ReadChannel((*n)[i], "values[" + std::to_string(i) + "]", m.Values[i]);
          !err.IsOk()) {
        return err;
      }
    }
  }
  if (const Json* n = Member(root, "ch"); n != nullptr && !n->is_null()) {
    if (auto err = ReadUint(*n, "ch", 255, u); !err.IsOk()) return err;
    if (u >= m.Values.size()) {
      return FieldError("ch", "index " + std::to_string(u) + " is not in values (" +
                                  std::to_string(m.Values.size()) + " entries)");
    }
    rf.ch = static_cast<std::size_t>(u);
  }
  return rf;
}

}  // namespace record
