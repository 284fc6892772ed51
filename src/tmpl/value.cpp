/*
 * Describes the built-in template types, numbers names, and turns C++ storage into Value objects.
 * A RecordType interns its field names when it is constructed, and FindName later returns the same
 * ids, so both sides meet in one mutex-guarded table. LoadScalar picks the C++ type to read from a
 * Type's kind and bits. ListAt and Deref work out an address and hand it to LoadScalar, so a
 * descriptor that does not match the storage gives a wrong read.
 */
#include "tmpl/value.hpp"

#include <mutex>
#include <unordered_map>

#include "tmpl/methods.hpp"
#include "tmpl/time_ops.hpp"

namespace tmpl {

const Type kBoolType{Kind::kBool, "bool"};
const Type kIntType{Kind::kInt, "int", 64};
const Type kInt64Type{Kind::kInt, "int64", 64};
const Type kUint8Type{Kind::kUint, "uint8", 8};
const Type kUint16Type{Kind::kUint, "uint16", 16};
const Type kUint32Type{Kind::kUint, "uint32", 32};
const Type kUint64Type{Kind::kUint, "uint64", 64};
const Type kFloat32Type{Kind::kFloat, "float32", 32};
const Type kFloat64Type{Kind::kFloat, "float64", 64};
const Type kStringType{Kind::kString, "string"};
const Type kTimeType{.kind = Kind::kTime, .name = "time.Time", .methods = &kTimeMethodTable};
const Type kMonthType{.kind = Kind::kInt,
                      .name = "time.Month",
                      .bits = 64,
                      .append_text = &AppendMonthName,
                      .methods = &kMonthMethodTable};
const Type kWeekdayType{.kind = Kind::kInt,
                        .name = "time.Weekday",
                        .bits = 64,
                        .append_text = &AppendWeekdayName,
                        .methods = &kWeekdayMethodTable};
const Type kDurationType{.kind = Kind::kInt,
                         .name = "time.Duration",
                         .bits = 64,
                         .append_text = &AppendDuration,
                         .methods = &kDurationMethodTable};
const Type kLocationType{
    .kind = Kind::kLocation, .name = "*time.Location", .methods = &kLocationMethodTable};
const Type kBytesType{Kind::kBytes, "[]uint8"};
const Type kUint8PtrType{Kind::kPointer, "*uint8", 0, &kUint8Type};

namespace {

struct Names {
  std::mutex mu;
  std::unordered_map<std::string, std::uint32_t> ids;
};

// The table is built on the first call, so a RecordType constructed during static initialisation
// of another source file finds it ready.
Names& GlobalNames() {
  static Names names;
  return names;
}

}  // namespace

std::uint32_t InternName(std::string_view name) {
  Names& n = GlobalNames();
  std::lock_guard<std::mutex> lock(n.mu);
  // The size is read before the insertion: the first name gets 1, the second 2, and 0 stays free
  // for FindName's answer to an unknown name. A name already present keeps its id.
  auto [it, inserted] =
      n.ids.try_emplace(std::string(name), static_cast<std::uint32_t>(n.ids.size() + 1));
  return it->second;
}

std::uint32_t FindName(std::string_view name) {
  InternMethodNames();  // method names exist before the first template is parsed
  Names& n = GlobalNames();
  // Locked only after InternMethodNames has returned: InternName takes this same non-recursive
  // mutex, and interning under it would deadlock.
  std::lock_guard<std::mutex> lock(n.mu);
  const auto it = n.ids.find(std::string(name));
  return it == n.ids.end() ? 0 : it->second;
}

RecordType::RecordType(const Type* t, FieldDef* f, std::size_t n) : type(t), fields(f), count(n) {
  for (std::size_t i = 0; i < n; ++i) fields[i].id = InternName(fields[i].name);
}

Value LoadScalar(const Type* t, const void* p) {
  switch (t->kind) {
    case Kind::kBool:
      return Value::Bool(*static_cast<const bool*>(p));
    case Kind::kUint:
      switch (t->bits) {
        case 8:
          return Value::Uint(*static_cast<const std::uint8_t*>(p), t);
        case 16:
          return Value::Uint(*static_cast<const std::uint16_t*>(p), t);
        case 32:
          return Value::Uint(*static_cast<const std::uint32_t*>(p), t);
        default:
          return Value::Uint(*static_cast<const std::uint64_t*>(p), t);
      }
    case Kind::kInt:
      return Value::Int(*static_cast<const std::int64_t*>(p), t);
    case Kind::kFloat:
      if (t->bits == 32) return Value::Float(*static_cast<const float*>(p), t);
      return Value::Float(*static_cast<const double*>(p), t);
    case Kind::kString:
      // The value views this std::string without copying it, so the string must stay unchanged
      // while the value is in use.
      return Value::StringRef(*static_cast<const std::string*>(p));
    case Kind::kTime:
      return Value::FromTime(*static_cast<const Time*>(p));
    case Kind::kRecord:
      return Value::Record(t, p);
    case Kind::kLocation:
    case Kind::kList:
    case Kind::kBytes:
    case Kind::kPointer:
      // These kinds have no scalar to load; the caller gets a Value whose Valid() is false.
      break;
  }
  return Value();
}

Value Value::ListAt(std::size_t i) const {
  // The stride counts bytes, hence the char pointer: with a stride of 24, element 2 is read 48
  // bytes past the base.
  const void* at = static_cast<const char*>(u_.l.p) + i * type_->stride;
  return LoadScalar(type_->elem, at);
}

Value Value::Deref() const { return LoadScalar(type_->elem, u_.p); }

}  // namespace tmpl
