/*
 * Describes two structs to the template engine by hand and builds the record its tests render. A
 * record's type descriptor points to a table whose entries pair a field name and type with a
 * getter, which turns an untyped pointer back into the struct and wraps one member as a Value.
 * Descriptors and tables refer to each other by address, so the tables are declared before the
 * types and defined after them.
 */
#include "fixture.hpp"

namespace tmpl::testing {

extern const RecordType kChanRecord;
extern const RecordType kRecRecord;

const Type kChanType{Kind::kRecord, "tmpl.Chan", 0, nullptr, &kChanRecord};
// The last entry is the element size, the stride from one Chan to the next behind an untyped data
// pointer.
const Type kChanListType{Kind::kList, "[]tmpl.Chan", 0, &kChanType, nullptr, sizeof(Chan)};
const Type kChanPtrType{Kind::kPointer, "*tmpl.Chan", 0, &kChanType};
const Type kRecType{Kind::kRecord, "tmpl.Rec", 0, nullptr, &kRecRecord};

namespace {

// The cast is unchecked: the pointer must address a live Chan.
const Chan& C(const void* p) { return *static_cast<const Chan*>(p); }
const Rec& R(const void* p) { return *static_cast<const Rec*>(p); }

FieldDef kChanFields[] = {
    {"Number", &kUint8Type, [](const void* p) { return Value::Uint(C(p).number, &kUint8Type); }},
    {"Name", &kStringType, [](const void* p) { return Value::StringRef(C(p).name); }},
    {"Unit", &kStringType, [](const void* p) { return Value::StringRef(C(p).unit); }},
    {"Value", &kFloat32Type, [](const void* p) { return Value::Float(C(p).value, &kFloat32Type); }},
};

FieldDef kRecFields[] = {
    {"Serial", &kUint32Type, [](const void* p) { return Value::Uint(R(p).serial, &kUint32Type); }},
    {"Name", &kStringType, [](const void* p) { return Value::StringRef(R(p).name); }},
    {"Time", &kTimeType, [](const void* p) { return Value::FromTime(R(p).time); }},
    {"Counter", &kUint8PtrType,
     [](const void* p) { return Value::Pointer(&kUint8PtrType, R(p).counter); }},
    {"Values", &kChanListType,
     [](const void* p) {
       return Value::List(&kChanListType, R(p).values.data(), R(p).values.size());
     }},
    {"Ch", &kChanPtrType, [](const void* p) { return Value::Pointer(&kChanPtrType, R(p).ch); }},
    {"Neg", &kIntType, [](const void* p) { return Value::Int(R(p).neg); }},
    {"Big", &kFloat64Type, [](const void* p) { return Value::Float(R(p).big); }},
    {"Flag", &kBoolType, [](const void* p) { return Value::Bool(R(p).flag); }},
};

}  // namespace

const RecordType kChanRecord(&kChanType, kChanFields, std::size(kChanFields));
const RecordType kRecRecord(&kRecType, kRecFields, std::size(kRecFields));

Rec Sample() {
  // Static, so the pointer stays valid in the returned record and in its copies.
  static const std::uint8_t kCounter = 5;
  Rec r;
  r.serial = 700002;
  r.name = "T9";
  r.time = TimeUtc(1701794100, 600000000);  // 2023-12-05 16:35:00.6 UTC
  r.counter = &kCounter;
  // The unit is split after \xB0 because a hex escape takes in each hex digit that follows, and C
  // is one.
  r.values = {{1, "Temperature",
               "\xC2\xB0"
               "C",
               23.7583f},
              {2, "Humidity", "%", 41.5f}};
  // ch, neg and flag keep their defaults of null, -3 and false, which the tests for absent
  // references and negative numbers use.
  r.big = 1234567;
  return r;
}

}  // namespace tmpl::testing
