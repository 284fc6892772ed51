/*
 * Gives a measurement record two output forms: a view for templates and compact JSON text. For
 * templates, MeasValue pairs the record's address with a type descriptor, whose field table holds
 * a getter per field that takes that address. For JSON, AppendMeasJson writes the record and hands
 * each channel to AppendValueJson, which formats the reading through AppendJsonFloat32. The
 * writers append to the caller's string without clearing it and keep no state between calls.
 */
#include "record/measurement.hpp"

#include <charconv>
#include <cmath>

#include "support/json_writer.hpp"
#include "tmpl/format.hpp"

namespace record {

namespace {

// Declared ahead because types and records point at each other: kValueType holds the address of
// kValueRecord, which is built from &kValueType.
extern const tmpl::RecordType kValueRecord;
extern const tmpl::RecordType kMeasRecord;

// Type names as the template language shows them in its error texts.
const tmpl::Type kValueType{tmpl::Kind::kRecord, "main.jsonValue", 0, nullptr, &kValueRecord};
// The element size belongs to the type because the Values getter passes only a data pointer and a
// count.
const tmpl::Type kValueListType{tmpl::Kind::kList, "[]main.jsonValue", 0, &kValueType,
                                nullptr,           sizeof(jsonValue)};
const tmpl::Type kValuePtrType{tmpl::Kind::kPointer, "*main.jsonValue", 0, &kValueType};
const tmpl::Type kMeasType{tmpl::Kind::kRecord, "main.jsonMeas", 0, nullptr, &kMeasRecord};

// The cast is unchecked, so a getter must be given the address of the struct its table describes.
const jsonValue& V(const void* p) { return *static_cast<const jsonValue*>(p); }
const jsonMeas& M(const void* p) { return *static_cast<const jsonMeas*>(p); }

tmpl::FieldDef kValueFields[] = {
    {"Number", &tmpl::kUint8Type,
     [](const void* p) { return tmpl::Value::Uint(V(p).Number, &tmpl::kUint8Type); }},
    {"Name", &tmpl::kStringType, [](const void* p) { return tmpl::Value::StringRef(V(p).Name); }},
    {"Symbol", &tmpl::kStringType,
     [](const void* p) { return tmpl::Value::StringRef(V(p).Symbol); }},
    {"Unit", &tmpl::kStringType, [](const void* p) { return tmpl::Value::StringRef(V(p).Unit); }},
    {"Value", &tmpl::kFloat32Type,
     [](const void* p) { return tmpl::Value::Float(V(p).Value, &tmpl::kFloat32Type); }},
    {"Fmt", &tmpl::kStringType, [](const void* p) { return tmpl::Value::StringRef(V(p).Fmt); }},
};

tmpl::FieldDef kMeasFields[] = {
    {"Serial", &tmpl::kUint32Type,
     [](const void* p) { return tmpl::Value::Uint(M(p).Serial, &tmpl::kUint32Type); }},
    {"Name", &tmpl::kStringType, [](const void* p) { return tmpl::Value::StringRef(M(p).Name); }},
    {"Time", &tmpl::kTimeType, [](const void* p) { return tmpl::Value::FromTime(M(p).Time); }},
    {"Counter", &tmpl::kUint8PtrType,
     [](const void* p) {
       // Bound by reference so that &*c points into the record; a copy would leave the pointer
       // dangling. An absent counter becomes a null pointer.
       const auto& c = M(p).Counter;
       return tmpl::Value::Pointer(&tmpl::kUint8PtrType, c.has_value() ? &*c : nullptr);
     }},
    {"Flags", &tmpl::kStringType, [](const void* p) { return tmpl::Value::StringRef(M(p).Flags); }},
    {"Values", &kValueListType,
     [](const void* p) {
       return tmpl::Value::List(&kValueListType, M(p).Values.data(), M(p).Values.size());
     }},
    {"Ch", &kValuePtrType,
     [](const void* p) { return tmpl::Value::Pointer(&kValuePtrType, M(p).Ch); }},
};

const tmpl::RecordType kValueRecord(&kValueType, kValueFields, std::size(kValueFields));
const tmpl::RecordType kMeasRecord(&kMeasType, kMeasFields, std::size(kMeasFields));

void AppendUint(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars always has room and its error code needs
  // no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

tmpl::Value MeasValue(const jsonMeas& m) { return tmpl::Value::Record(&kMeasType, &m); }

void AppendJsonFloat32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  tmpl::Decimal d;
  tmpl::ShortestDecimal(v, 32, d);
  // The sign goes out before the zero test, so a zero marked negative becomes -0, which JSON
  // allows.
  if (d.neg) out.push_back('-');
  if (d.nd == 0) {
    out.push_back('0');
    return;
  }
  const float a = std::fabs(v);
  if (a < 1e-6f || a >= 1e21f) {
    out.push_back(d.d[0]);
    if (d.nd > 1) {
      out.push_back('.');
      out.append(d.d + 1, static_cast<std::size_t>(d.nd - 1));
    }
    // The digits read as 0.DDD times ten to the dp, and one digit now stands before the point. For
    // 1.5e-7, digits 15 and dp -6 give exponent -7.
    const int exp = d.dp - 1;
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    AppendUint(out, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
    return;
  }
  // The point falls before, after or inside the digits: 25 with dp -3 gives 0.00025, 15 with dp 4
  // gives 1500, and 125 with dp 2 gives 12.5.
  if (d.dp <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.dp), '0');
    out.append(d.d, static_cast<std::size_t>(d.nd));
  } else if (d.dp >= d.nd) {
    out.append(d.d, static_cast<std::size_t>(d.nd));
    out.append(static_cast<std::size_t>(d.dp - d.nd), '0');
  } else {
    out.append(d.d, static_cast<std::size_t>(d.dp));
    out.push_back('.');
    out.append(d.d + d.dp, static_cast<std::size_t>(d.nd - d.dp));
  }
}

// The channel number is written unconditionally, so every later member can start with its comma.
void AppendValueJson(std::string& out, const jsonValue& v) {
  out.append("{\"channel\":");
  AppendUint(out, v.Number);
  if (!v.Name.empty()) {
    out.append(",\"name\":");
    support::AppendJsonString(out, v.Name);
  }
  if (!v.Symbol.empty()) {
    out.append(",\"symbol\":");
    support::AppendJsonString(out, v.Symbol);
  }
  if (!v.Unit.empty()) {
    out.append(",\"unit\":");
    support::AppendJsonString(out, v.Unit);
  }
  out.append(",\"value\":");
  AppendJsonFloat32(out, v.Value);
  if (!v.Fmt.empty()) {
    out.append(",\"fmt\":");
    support::AppendJsonString(out, v.Fmt);
  }
  out.push_back('}');
}

// ReadRecordJson looks up these same keys, so a renamed key must change there too. Ch is not
// written.
void AppendMeasJson(std::string& out, const jsonMeas& m) {
  out.append("{\"serial\":");
  AppendUint(out, m.Serial);
  out.append(",\"name\":");
  support::AppendJsonString(out, m.Name);
  out.append(",\"time\":\"");
  tmpl::AppendRfc3339Nano(out, m.Time);
  out.push_back('"');
  // Presence decides, not the value: a counter of 0 is still written.
  if (m.Counter.has_value()) {
    out.append(",\"cnt\":");
    AppendUint(out, *m.Counter);
  }
  if (!m.Flags.empty()) {
    out.append(",\"flags\":");
    support::AppendJsonString(out, m.Flags);
  }
  out.append(",\"values\":[");
  for (std::size_t i = 0; i < m.Values.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendValueJson(out, m.Values[i]);
  }
  out.append("]}");
}

}  // namespace record
