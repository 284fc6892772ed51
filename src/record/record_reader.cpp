#include "record/record_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "record/json_tree.hpp"
#include "tmpl/time.hpp"

namespace record {

namespace {

support::Error FieldError(const std::string& field, const std::string& what) {
  return support::Error::New("record: " + field + ": " + what);
}

// The last member called `key` (as JSON decoders keep the last of duplicates), or null.
const JsonNode* Member(const JsonNode& obj, std::string_view key) {
  const JsonNode* found = nullptr;
  for (std::size_t i = 0; i < obj.keys.size(); ++i) {
    if (obj.keys[i] == key) found = &obj.items[i];
  }
  return found;
}

support::Status ReadUint(const JsonNode* n, const std::string& field, std::uint64_t max,
                         std::uint64_t& out) {
  const std::string want = "want a whole number from 0 to " + std::to_string(max);
  if (n->kind != JsonNode::Kind::kNumber || n->text.find_first_of(".eE-") != std::string::npos) {
    return FieldError(field, want);
  }
  errno = 0;
  const unsigned long long v = std::strtoull(n->text.c_str(), nullptr, 10);
  if (errno == ERANGE || v > max) return FieldError(field, want);
  out = v;
  return {};
}

support::Status ReadText(const JsonNode* n, const std::string& field, std::string& out) {
  if (n->kind != JsonNode::Kind::kString) return FieldError(field, "want a text");
  out = n->text;
  return {};
}

support::Status ReadFloat(const JsonNode* n, const std::string& field, float& out) {
  if (n->kind == JsonNode::Kind::kString) {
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
  if (n->kind != JsonNode::Kind::kNumber)
    return FieldError(field, "want a number or \"NaN\", \"+Inf\", \"-Inf\"");
  errno = 0;
  const float v = std::strtof(n->text.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v))
    return FieldError(field, "number out of the range of a 32-bit float");
  out = v;
  return {};
}

support::Status ReadChannel(const JsonNode& n, const std::string& field, jsonValue& v) {
  if (n.kind != JsonNode::Kind::kObject) return FieldError(field, "want an object");
  std::uint64_t u = 0;
  if (const JsonNode* m = Member(n, "channel")) {
    if (auto err = ReadUint(m, field + ".channel", 255, u); !err.IsOk()) return err;
    v.Number = static_cast<std::uint8_t>(u);
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &v.Name}, {"symbol", &v.Symbol}, {"unit", &v.Unit}, {"fmt", &v.Fmt}};
  for (const auto& [key, dst] : texts) {
    if (const JsonNode* m = Member(n, key)) {
      if (auto err = ReadText(m, field + "." + key, *dst); !err.IsOk()) return err;
    }
  }
  if (const JsonNode* m = Member(n, "value")) {
    if (auto err = ReadFloat(m, field + ".value", v.Value); !err.IsOk()) return err;
  }
  return {};
}

}  // namespace

support::Result<RecordFile> ReadRecordJson(std::string_view text) {
  auto tree = ParseJsonTree(text);
  if (!tree.ok()) return tree.error().Wrap("record");
  const JsonNode& root = *tree;
  if (root.kind != JsonNode::Kind::kObject)
    return support::Error::New("record: want a JSON object");
  RecordFile rf;
  jsonMeas& m = rf.meas;
  m.Time = tmpl::TimeUtc(-tmpl::kZeroTimeToUnix, 0);  // as for a record never stamped
  std::uint64_t u = 0;
  if (const JsonNode* n = Member(root, "serial")) {
    if (auto err = ReadUint(n, "serial", 0xFFFFFFFFu, u); !err.IsOk()) return err;
    m.Serial = static_cast<std::uint32_t>(u);
  }
  if (const JsonNode* n = Member(root, "name")) {
    if (auto err = ReadText(n, "name", m.Name); !err.IsOk()) return err;
  }
  if (const JsonNode* n = Member(root, "time")) {
    std::string t;
    if (auto err = ReadText(n, "time", t); !err.IsOk()) return err;
    auto parsed = tmpl::ParseRfc3339(t);
    if (!parsed.ok()) return FieldError("time", parsed.error().Text());
    m.Time = tmpl::TimeLocal(parsed->sec, parsed->nsec);
  }
  if (const JsonNode* n = Member(root, "cnt")) {
    if (n->kind != JsonNode::Kind::kNull) {
      if (auto err = ReadUint(n, "cnt", 255, u); !err.IsOk()) return err;
      m.Counter = static_cast<std::uint8_t>(u);
    }
  }
  if (const JsonNode* n = Member(root, "flags")) {
    if (auto err = ReadText(n, "flags", m.Flags); !err.IsOk()) return err;
  }
  if (const JsonNode* n = Member(root, "values")) {
    if (n->kind != JsonNode::Kind::kArray) return FieldError("values", "want an array");
    m.Values.resize(n->items.size());
    for (std::size_t i = 0; i < n->items.size(); ++i) {
      if (auto err = ReadChannel(n->items[i], "values[" + std::to_string(i) + "]", m.Values[i]);
          !err.IsOk()) {
        return err;
      }
    }
  }
  if (const JsonNode* n = Member(root, "ch")) {
    if (n->kind != JsonNode::Kind::kNull) {
      if (auto err = ReadUint(n, "ch", 255, u); !err.IsOk()) return err;
      if (u >= m.Values.size()) {
        return FieldError("ch", "index " + std::to_string(u) + " is not in values (" +
                                    std::to_string(m.Values.size()) + " entries)");
      }
      rf.ch = static_cast<std::size_t>(u);
    }
  }
  return rf;
}

}  // namespace record
