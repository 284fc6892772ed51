#pragma once

// The values templates work on: numbers of their exact kinds, text, the time value and its
// location, lists, byte strings, records with ordered fields and references that may be absent.
//
// Values do not own the records, lists and texts they point into (the data handed to Execute
// outlives the execution); only texts made during execution (results of functions) are owned.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/time.hpp"

namespace tmpl {

enum class Kind : std::uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kTime,
  kLocation,  // the location of a time; never absent
  kList,
  kBytes,  // a byte string made during execution (MarshalJSON ...); absent when not owned
  kRecord,
  kPointer,
};

class Value;
struct RecordType;
struct MethodTable;

// A type as templates see it: its kind, its name in error texts and printing, and what it holds.
struct Type {
  Kind kind;
  std::string_view name;
  // Bits of an integer or float (8 to 64); 0 otherwise.
  std::uint8_t bits = 0;
  // Element type of a list or pointer target.
  const Type* elem = nullptr;
  // The fields of a record type.
  const RecordType* record = nullptr;
  // Bytes between list elements.
  std::size_t stride = 0;
  // Integer types with a text form (month, weekday, duration): appends the text of `v`.
  void (*append_text)(std::string& out, std::int64_t v) = nullptr;
  // The methods of the built-in types that have any (see methods.hpp).
  const MethodTable* methods = nullptr;
};

// Names of fields and methods are interned once, when their types are defined: parsing stores
// the id of each field name it meets, and a field access compares ids instead of texts.
std::uint32_t InternName(std::string_view name);
// The id of an interned name, or 0 (which matches no field) for a name no type defines. Parsing
// uses this, so that names in templates never grow the table.
std::uint32_t FindName(std::string_view name);

struct FieldDef {
  std::string_view name;
  const Type* type;
  // Reads the field from the record at `rec`.
  Value (*get)(const void* rec);
  std::uint32_t id = 0;
};

struct RecordType {
  // `fields` must live as long as the record type (normally both are static).
  RecordType(const Type* type, FieldDef* fields, std::size_t count);
  const Type* type;
  FieldDef* fields;
  std::size_t count;
  const FieldDef* Find(std::uint32_t id) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (fields[i].id == id) return &fields[i];
    }
    return nullptr;
  }
};

// The built-in types.
extern const Type kBoolType;
extern const Type kIntType;
extern const Type kInt64Type;
extern const Type kUint8Type;
extern const Type kUint16Type;
extern const Type kUint32Type;
extern const Type kUint64Type;
extern const Type kFloat32Type;
extern const Type kFloat64Type;
extern const Type kStringType;
extern const Type kTimeType;
extern const Type kMonthType;
extern const Type kWeekdayType;
extern const Type kDurationType;
extern const Type kLocationType;
extern const Type kBytesType;
extern const Type kUint8PtrType;

class Value {
 public:
  // No value (an untyped nil).
  Value() : type_(nullptr) { u_.i = 0; }

  static Value Bool(bool b) {
    Value v(&kBoolType);
    v.u_.b = b;
    return v;
  }
  static Value Int(std::int64_t i, const Type* t = &kIntType) {
    Value v(t);
    v.u_.i = i;
    return v;
  }
  static Value Uint(std::uint64_t u, const Type* t = &kUint64Type) {
    Value v(t);
    v.u_.u = u;
    return v;
  }
  static Value Float(double f, const Type* t = &kFloat64Type) {
    Value v(t);
    v.u_.f = f;
    return v;
  }
  // A text that outlives the execution (record texts, template constants).
  static Value StringRef(std::string_view s) {
    Value v(&kStringType);
    v.u_.s = {s.data(), s.size()};
    return v;
  }
  // A text made during execution.
  static Value StringOwned(std::string s) {
    Value v(&kStringType);
    v.own_ = new OwnedText{std::move(s), 1};
    return v;
  }
  static Value FromTime(const Time& t) {
    Value v(&kTimeType);
    v.u_.t = t;
    return v;
  }
  static Value FromLocation(const Location& l) {
    Value v(&kLocationType);
    v.u_.loc = l;
    return v;
  }
  // A byte string made during execution.
  static Value Bytes(std::string s) {
    Value v(&kBytesType);
    v.own_ = new OwnedText{std::move(s), 1};
    return v;
  }
  // An absent byte string.
  static Value NilBytes() {
    Value v(&kBytesType);
    v.u_.s = {nullptr, 0};
    return v;
  }
  static Value List(const Type* t, const void* base, std::size_t n) {
    Value v(t);
    v.u_.l = {base, n};
    return v;
  }
  static Value Record(const Type* t, const void* rec) {
    Value v(t);
    v.u_.p = rec;
    return v;
  }
  // A reference of pointer type `t`; `target` may be null (absent).
  static Value Pointer(const Type* t, const void* target) {
    Value v(t);
    v.u_.p = target;
    return v;
  }

  Value(const Value& o) : type_(o.type_), u_(o.u_), own_(o.own_) {
    if (own_ != nullptr) ++own_->refs;
  }
  Value(Value&& o) noexcept : type_(o.type_), u_(o.u_), own_(o.own_) { o.own_ = nullptr; }
  Value& operator=(const Value& o) {
    if (this != &o) {
      if (o.own_ != nullptr) ++o.own_->refs;
      Release();
      type_ = o.type_;
      u_ = o.u_;
      own_ = o.own_;
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Release();
      type_ = o.type_;
      u_ = o.u_;
      own_ = o.own_;
      o.own_ = nullptr;
    }
    return *this;
  }
  ~Value() { Release(); }

  bool Valid() const { return type_ != nullptr; }
  const Type* type() const { return type_; }
  Kind kind() const { return type_->kind; }

  bool AsBool() const { return u_.b; }
  std::int64_t AsInt() const { return u_.i; }
  std::uint64_t AsUint() const { return u_.u; }
  double AsFloat() const { return u_.f; }
  // The text of a string, or the bytes of a byte string.
  std::string_view AsString() const {
    return own_ != nullptr ? std::string_view(own_->s) : std::string_view(u_.s.p, u_.s.n);
  }
  // Whether the text was made during execution (and so is owned by this value).
  bool Owned() const { return own_ != nullptr; }
  const Time& AsTime() const { return u_.t; }
  const Location& AsLocation() const { return u_.loc; }
  const void* Ptr() const { return u_.p; }
  std::size_t ListLen() const { return u_.l.n; }
  // Element `i` of a list (i < ListLen()).
  Value ListAt(std::size_t i) const;
  // Elements [lo, hi) of a list as a list.
  Value ListSlice(std::size_t lo, std::size_t hi) const {
    return List(type_, static_cast<const char*>(u_.l.p) + lo * type_->stride, hi - lo);
  }
  bool IsNilPointer() const {
    return type_ != nullptr && type_->kind == Kind::kPointer && u_.p == nullptr;
  }
  bool IsNilBytes() const {
    return type_ != nullptr && type_->kind == Kind::kBytes && own_ == nullptr;
  }
  // The value a non-null pointer refers to.
  Value Deref() const;

 private:
  explicit Value(const Type* t) : type_(t) { u_.i = 0; }

  const Type* type_;
  union U {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    struct {
      const char* p;
      std::size_t n;
    } s;
    Time t;
    Location loc;
    const void* p;
    struct {
      const void* p;
      std::size_t n;
    } l;
  } u_;
  // A text made during execution, shared by the copies of this value. Values never cross
  // threads, so the count needs no atomics.
  struct OwnedText {
    std::string s;
    long refs;
  };
  void Release() {
    if (own_ != nullptr && --own_->refs == 0) delete own_;
    own_ = nullptr;
  }
  OwnedText* own_ = nullptr;
};

// Reads a value of scalar type `t` (an integer, float, string or time) stored as the matching
// C++ type (std::uint8_t ... std::uint64_t, float, double, std::string, Time) at `p`.
Value LoadScalar(const Type* t, const void* p);

}  // namespace tmpl
