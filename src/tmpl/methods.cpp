/*
 * Implements the methods a template can call on times, durations, months, weekdays and locations,
 * as static tables that tie a method name to its parameter kinds and a computation. A computation
 * unwraps the receiver and the argument array, leaves the arithmetic to the time helpers and wraps
 * the answer in a Value of the right type, while text methods append to an output string instead.
 * The computations read their arguments unchecked, so a caller has to match count and kinds to the
 * table row first, for which the Param functions give the rules. InternMethodNames has to run
 * before names are looked up by id, because it fills in the ids kept in the tables.
 */
#include "tmpl/methods.hpp"

#include <iterator>

#include "tmpl/time_ops.hpp"

namespace tmpl {

namespace {

using P = Param;

// Hands out a reference, not a copy, so the Value has to outlive every use of the result.
const Time& T(const Value& v) { return v.AsTime(); }
Value TimeResult(const Time& t) { return Value::FromTime(t); }
Value IntResult(std::int64_t v) { return Value::Int(v); }
Value Int64Result(std::int64_t v) { return Value::Int(v, &kInt64Type); }
// The number counts nanoseconds. The attached type is what lets the result be passed on to a
// kDuration parameter, since ParamAccepts compares type pointers and not numbers.
Value DurationResult(std::int64_t v) { return Value::Int(v, &kDurationType); }

// Results of the byte-string methods: the error text is the method's own, prefixed with its
// receiver and name as the language words it.
Value StrictText(const Time& t, std::string_view method, bool quoted, std::string& err) {
  std::string b;
  if (quoted) b.push_back('"');
  // The reason is collected apart from err so that the receiver and method name can be put in
  // front of it, as in "Time.MarshalJSON: " followed by the reason. On failure the text begun in
  // b, opening quote included, is dropped.
  std::string why;
  if (!AppendStrictRfc3339(b, t, why)) {
    err = "Time." + std::string(method) + ": " + why;
    return {};
  }
  if (quoted) b.push_back('"');
  return Value::Bytes(std::move(b));
}

// Unlike StrictText, this passes the helper's error text on as it is, with no method name added.
Value Binary(const Time& t, std::string& err) {
  std::string b;
  if (!AppendTimeBinary(b, t, err)) return {};
  return Value::Bytes(std::move(b));
}

// The computations behind the methods, one per method: `r` is the receiver, `a` the arguments.

Value Add(const Value& r, const Value* a, std::string&) {
  return TimeResult(TimeAdd(T(r), a[0].AsInt()));
}
Value AddDate(const Value& r, const Value* a, std::string&) {
  return TimeResult(TimeAddDate(T(r), a[0].AsInt(), a[1].AsInt(), a[2].AsInt()));
}
// After, Before, Compare and Equal all rest on the sign of one TimeCompare call, so they cannot
// disagree about the same two times.
Value After(const Value& r, const Value* a, std::string&) {
  return Value::Bool(TimeCompare(T(r), T(a[0])) > 0);
}
Value AppendFormat(const Value& r, const Value* a, std::string&) {
  // Works on a copy, so the argument's own bytes stay unchanged. With "ab" as the argument and a
  // layout that formats to "2024", the result is "ab2024".
  std::string b(a[0].AsString());
  AppendTimeFormat(b, T(r), a[1].AsString());
  // Appending nothing to an absent byte string leaves it absent.
  return a[0].IsNilBytes() && b.empty() ? Value::NilBytes() : Value::Bytes(std::move(b));
}
Value Before(const Value& r, const Value* a, std::string&) {
  return Value::Bool(TimeCompare(T(r), T(a[0])) < 0);
}
Value Compare(const Value& r, const Value* a, std::string&) {
  return IntResult(TimeCompare(T(r), T(a[0])));
}
Value Day(const Value& r, const Value*, std::string&) { return IntResult(ToCivil(T(r)).day); }
Value Equal(const Value& r, const Value* a, std::string&) {
  return Value::Bool(TimeCompare(T(r), T(a[0])) == 0);
}
Value Hour(const Value& r, const Value*, std::string&) { return IntResult(ToCivil(T(r)).hour); }
// The location is the one argument here that has to be tested: ParamCanBeNil lets nil through for
// it, and ParamNil turns that nil into a Value that holds nothing. Without the test AsLocation
// would be asked for a location that is not there.
Value In(const Value& r, const Value* a, std::string& err) {
  if (!a[0].Valid()) {
    err = "time: missing Location in call to Time.In";
    return {};
  }
  return TimeResult(TimeIn(T(r), a[0].AsLocation()));
}
Value IsDst(const Value& r, const Value*, std::string&) { return Value::Bool(TimeIsDst(T(r))); }
Value IsZero(const Value& r, const Value*, std::string&) { return Value::Bool(TimeIsZero(T(r))); }
// Rebuilds the time from its seconds and nanoseconds alone, so the instant stays the same and the
// receiver's location is not carried over. The nanoseconds within a second stay below
// 1,000,000,000 and so fit the 32-bit cast.
Value Local(const Value& r, const Value*, std::string&) {
  return TimeResult(TimeLocal(T(r).sec, static_cast<std::int32_t>(T(r).nsec)));
}
Value LocationOfTime(const Value& r, const Value*, std::string&) {
  return Value::FromLocation(LocationOf(T(r)));
}
Value MarshalBinary(const Value& r, const Value*, std::string& err) { return Binary(T(r), err); }
Value MarshalJson(const Value& r, const Value*, std::string& err) {
  return StrictText(T(r), "MarshalJSON", true, err);
}
Value MarshalText(const Value& r, const Value*, std::string& err) {
  return StrictText(T(r), "MarshalText", false, err);
}
Value Minute(const Value& r, const Value*, std::string&) { return IntResult(ToCivil(T(r)).minute); }
// Carries kMonthType so that the result is still a month and not a bare integer; MonthString later
// reads the number back with AsInt.
Value Month(const Value& r, const Value*, std::string&) {
  return Value::Int(ToCivil(T(r)).month, &kMonthType);
}
// Read straight from the stored time, with no calendar conversion, because the part below a second
// does not depend on the location.
Value Nanosecond(const Value& r, const Value*, std::string&) { return IntResult(T(r).nsec); }
Value Round(const Value& r, const Value* a, std::string&) {
  return TimeResult(TimeRound(T(r), a[0].AsInt()));
}
Value Second(const Value& r, const Value*, std::string&) { return IntResult(ToCivil(T(r)).second); }
Value Sub(const Value& r, const Value* a, std::string&) {
  return DurationResult(TimeSub(T(r), T(a[0])));
}
Value Truncate(const Value& r, const Value* a, std::string&) {
  return TimeResult(TimeTruncate(T(r), a[0].AsInt()));
}
Value Utc(const Value& r, const Value*, std::string&) {
  return TimeResult(TimeUtc(T(r).sec, static_cast<std::int32_t>(T(r).nsec)));
}
// The stored seconds already count from the Unix epoch, so nothing is converted.
Value Unix(const Value& r, const Value*, std::string&) { return Int64Result(T(r).sec); }
Value UnixMicro(const Value& r, const Value*, std::string&) {
  return Int64Result(TimeUnixMicro(T(r)));
}
Value UnixMilli(const Value& r, const Value*, std::string&) {
  return Int64Result(TimeUnixMilli(T(r)));
}
Value UnixNano(const Value& r, const Value*, std::string&) {
  return Int64Result(TimeUnixNano(T(r)));
}
Value Weekday(const Value& r, const Value*, std::string&) {
  return Value::Int(ToCivil(T(r)).weekday, &kWeekdayType);
}
Value Year(const Value& r, const Value*, std::string&) { return IntResult(ToCivil(T(r)).year); }
Value YearDay(const Value& r, const Value*, std::string&) { return IntResult(ToCivil(T(r)).yday); }

// The text methods write to the caller's string and build no Value. They have no error parameter,
// so they have no way to report a failure.
void Format(std::string& out, const Value& r, const Value* a) {
  AppendTimeFormat(out, T(r), a[0].AsString());
}
void GoString(std::string& out, const Value& r, const Value*) { AppendTimeGoString(out, T(r)); }
void TimeString(std::string& out, const Value& r, const Value*) { AppendTimeString(out, T(r)); }

Value DurationAbsOf(const Value& r, const Value*, std::string&) {
  return DurationResult(DurationAbs(r.AsInt()));
}
Value Hours(const Value& r, const Value*, std::string&) {
  return Value::Float(DurationHours(r.AsInt()));
}
// Integer division drops the fraction toward zero: 1,999 ns gives 1 and -1,999 ns gives -1. Hours,
// Minutes and Seconds return floats instead.
Value Microseconds(const Value& r, const Value*, std::string&) {
  return Int64Result(r.AsInt() / 1000);
}
Value Milliseconds(const Value& r, const Value*, std::string&) {
  return Int64Result(r.AsInt() / 1000000);
}
Value Minutes(const Value& r, const Value*, std::string&) {
  return Value::Float(DurationMinutes(r.AsInt()));
}
// Same number as the receiver; just the type changes, from a duration to a 64-bit integer.
Value Nanoseconds(const Value& r, const Value*, std::string&) { return Int64Result(r.AsInt()); }
Value DurationRoundOf(const Value& r, const Value* a, std::string&) {
  return DurationResult(DurationRound(r.AsInt(), a[0].AsInt()));
}
Value Seconds(const Value& r, const Value*, std::string&) {
  return Value::Float(DurationSeconds(r.AsInt()));
}
Value DurationTruncateOf(const Value& r, const Value* a, std::string&) {
  return DurationResult(DurationTruncate(r.AsInt(), a[0].AsInt()));
}
void DurationString(std::string& out, const Value& r, const Value*) {
  AppendDuration(out, r.AsInt());
}

void MonthString(std::string& out, const Value& r, const Value*) {
  AppendMonthName(out, r.AsInt());
}
void WeekdayString(std::string& out, const Value& r, const Value*) {
  AppendWeekdayName(out, r.AsInt());
}
void LocationString(std::string& out, const Value& r, const Value*) {
  AppendLocationName(out, r.AsLocation());
}

// The methods of time.Time that a template can reach: those of the value itself. Those of a
// reference to a time (UnmarshalJSON ...) need an addressable time, and the record's time is
// never one. Methods with several results that are not an error are listed to be refused by
// name, as the language refuses them.
Method kTimeMethods[] = {
    // Format first: the value template calls it for every message.
    {"Format", 1, {P::kString}, 1, false, nullptr, &Format, true},
    {"Add", 1, {P::kDuration}, 1, false, &Add, nullptr},
    {"AddDate", 3, {P::kInt, P::kInt, P::kInt}, 1, false, &AddDate, nullptr},
    {"After", 1, {P::kTime}, 1, false, &After, nullptr},
    {"AppendFormat", 2, {P::kBytes, P::kString}, 1, false, &AppendFormat, nullptr},
    {"Before", 1, {P::kTime}, 1, false, &Before, nullptr},
    {"Clock", 0, {}, 3, false, nullptr, nullptr},
    {"Compare", 1, {P::kTime}, 1, false, &Compare, nullptr},
    {"Date", 0, {}, 3, false, nullptr, nullptr},
    {"Day", 0, {}, 1, false, &Day, nullptr},
    {"Equal", 1, {P::kTime}, 1, false, &Equal, nullptr},
    {"GoString", 0, {}, 1, false, nullptr, &GoString},
    {"GobEncode", 0, {}, 2, true, &MarshalBinary, nullptr},
    {"Hour", 0, {}, 1, false, &Hour, nullptr},
    {"ISOWeek", 0, {}, 2, false, nullptr, nullptr},
    {"In", 1, {P::kLocation}, 1, false, &In, nullptr},
    {"IsDST", 0, {}, 1, false, &IsDst, nullptr},
    {"IsZero", 0, {}, 1, false, &IsZero, nullptr},
    {"Local", 0, {}, 1, false, &Local, nullptr},
    {"Location", 0, {}, 1, false, &LocationOfTime, nullptr},
    {"MarshalBinary", 0, {}, 2, true, &MarshalBinary, nullptr},
    {"MarshalJSON", 0, {}, 2, true, &MarshalJson, nullptr},
    {"MarshalText", 0, {}, 2, true, &MarshalText, nullptr},
    {"Minute", 0, {}, 1, false, &Minute, nullptr},
    {"Month", 0, {}, 1, false, &Month, nullptr},
    {"Nanosecond", 0, {}, 1, false, &Nanosecond, nullptr},
    {"Round", 1, {P::kDuration}, 1, false, &Round, nullptr},
    {"Second", 0, {}, 1, false, &Second, nullptr},
    {"String", 0, {}, 1, false, nullptr, &TimeString},
    {"Sub", 1, {P::kTime}, 1, false, &Sub, nullptr},
    {"Truncate", 1, {P::kDuration}, 1, false, &Truncate, nullptr},
    {"UTC", 0, {}, 1, false, &Utc, nullptr},
    {"Unix", 0, {}, 1, false, &Unix, nullptr},
    {"UnixMicro", 0, {}, 1, false, &UnixMicro, nullptr},
    {"UnixMilli", 0, {}, 1, false, &UnixMilli, nullptr},
    {"UnixNano", 0, {}, 1, false, &UnixNano, nullptr},
    {"Weekday", 0, {}, 1, false, &Weekday, nullptr},
    {"Year", 0, {}, 1, false, &Year, nullptr},
    {"YearDay", 0, {}, 1, false, &YearDay, nullptr},
    {"Zone", 0, {}, 2, false, nullptr, nullptr},
    {"ZoneBounds", 0, {}, 2, false, nullptr, nullptr},
};

// A row gives the name, the argument count and kinds, the number of results, whether the last
// result is an error, then the value function and the text function. Every row here sets exactly
// one of the two functions. The array is not const because InternMethodNames writes the ids into
// it.
Method kDurationMethods[] = {
    {"Abs", 0, {}, 1, false, &DurationAbsOf, nullptr},
    {"Hours", 0, {}, 1, false, &Hours, nullptr},
    {"Microseconds", 0, {}, 1, false, &Microseconds, nullptr},
    {"Milliseconds", 0, {}, 1, false, &Milliseconds, nullptr},
    {"Minutes", 0, {}, 1, false, &Minutes, nullptr},
    {"Nanoseconds", 0, {}, 1, false, &Nanoseconds, nullptr},
    {"Round", 1, {P::kDuration}, 1, false, &DurationRoundOf, nullptr},
    {"Seconds", 0, {}, 1, false, &Seconds, nullptr},
    {"String", 0, {}, 1, false, nullptr, &DurationString},
    {"Truncate", 1, {P::kDuration}, 1, false, &DurationTruncateOf, nullptr},
};

Method kMonthMethods[] = {{"String", 0, {}, 1, false, nullptr, &MonthString}};
Method kWeekdayMethods[] = {{"String", 0, {}, 1, false, nullptr, &WeekdayString}};
Method kLocationMethods[] = {{"String", 0, {}, 1, false, nullptr, &LocationString}};

// Names of the private fields of Go's time types. They carry no values and exist so that
// IsUnexportedField can recognise them.
HiddenField kTimeFields[] = {{"wall"}, {"ext"}, {"loc"}};
HiddenField kLocationFields[] = {{"name"},       {"zone"},     {"tx"},       {"extend"},
                                 {"cacheStart"}, {"cacheEnd"}, {"cacheZone"}};

}  // namespace

// The type that goes with a parameter kind. For kInt and kDuration ParamAccepts also relies on it
// as the exact type to demand.
const Type* ParamType(Param p) {
  switch (p) {
    case Param::kInt:
      return &kIntType;
    case Param::kDuration:
      return &kDurationType;
    case Param::kTime:
      return &kTimeType;
    case Param::kLocation:
      return &kLocationType;
    case Param::kString:
      return &kStringType;
    case Param::kBytes:
      return &kBytesType;
  }
  // Reached just for a value that none of the cases lists; it keeps the function from ending
  // without a result.
  return &kIntType;
}

// Has to agree with ParamNil: a kind added here needs a nil value there that its methods can
// handle.
bool ParamCanBeNil(Param p) { return p == Param::kLocation || p == Param::kBytes; }

bool ParamAccepts(Param p, const Value& v) {
  switch (p) {
    case Param::kInt:
    case Param::kDuration:
      // Both are integers underneath, so the kind could not tell them apart. Comparing the type
      // pointer keeps a plain 5 from being taken as a duration of 5 ns, and a duration from being
      // taken as a count of days in AddDate.
      return v.type() == ParamType(p);
    case Param::kTime:
      return v.kind() == Kind::kTime;
    case Param::kLocation:
      return v.kind() == Kind::kLocation;
    case Param::kString:
      return v.kind() == Kind::kString;
    case Param::kBytes:
      return v.kind() == Kind::kBytes;
  }
  return false;
}

// Ask ParamCanBeNil first: kinds that do not allow nil also get an empty Value here, not an error.
// Bytes get an absent byte string, which AppendFormat can read and return as absent; a location
// gets the empty Value that In tests for.
Value ParamNil(Param p) { return p == Param::kBytes ? Value::NilBytes() : Value(); }

// The table points at the arrays and does not copy them, so ids written through it are the ones
// later lookups see.
const MethodTable kTimeMethodTable{kTimeMethods, std::size(kTimeMethods), kTimeFields,
                                   std::size(kTimeFields)};
// No hidden fields: the count of 0 keeps the loops over them from touching the null pointer.
const MethodTable kDurationMethodTable{kDurationMethods, std::size(kDurationMethods), nullptr, 0};
const MethodTable kMonthMethodTable{kMonthMethods, std::size(kMonthMethods), nullptr, 0};
const MethodTable kWeekdayMethodTable{kWeekdayMethods, std::size(kWeekdayMethods), nullptr, 0};
const MethodTable kLocationMethodTable{kLocationMethods, std::size(kLocationMethods),
                                       kLocationFields, std::size(kLocationFields)};

void InternMethodNames() {
  // The initialiser of a local static runs once, and C++ makes concurrent first callers wait for
  // it, so the ids are complete when any call returns. Later calls change nothing.
  static const bool done = [] {
    for (const MethodTable* mt : {&kTimeMethodTable, &kDurationMethodTable, &kMonthMethodTable,
                                  &kWeekdayMethodTable, &kLocationMethodTable}) {
      for (std::size_t i = 0; i < mt->count; ++i)
        mt->methods[i].id = InternName(mt->methods[i].name);
      for (std::size_t i = 0; i < mt->hidden_count; ++i)
        mt->hidden[i].id = InternName(mt->hidden[i].name);
    }
    return true;
  }();
  (void)done;
}

// Tells a private field from a name the type does not have at all. The type must not be null,
// though its method table may be. Until InternMethodNames has run the hidden ids are not filled
// in, so a real field name would not be found.
bool IsUnexportedField(const Type* t, std::uint32_t id) {
  const MethodTable* mt = t->methods;
  // Id 0 is turned away before the scan, so it cannot match an entry whose id has not been set.
  if (mt == nullptr || id == 0) return false;
  for (std::size_t i = 0; i < mt->hidden_count; ++i) {
    if (mt->hidden[i].id == id) return true;
  }
  return false;
}

}  // namespace tmpl
