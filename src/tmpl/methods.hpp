#pragma once

// The methods templates can call on the built-in types: the time value, its location,
// durations, months and weekdays. The executor checks a call against the method's signature
// (number of arguments, number of results, argument types) the way the template language checks
// a method of its host language, then calls it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl {

// The types of method parameters.
enum class Param : std::uint8_t {
  kInt,       // int
  kDuration,  // time.Duration (nanoseconds)
  kTime,      // time.Time
  kLocation,  // *time.Location; may be absent
  kString,    // string
  kBytes,     // []byte; may be absent
};

// The type a parameter takes: its name appears in error texts.
const Type* ParamType(Param p);
// Whether nil may be passed (the parameter is a reference or a byte string).
bool ParamCanBeNil(Param p);
// Whether `v` (a valid value) may be passed as `p`: its type must be exactly the parameter's.
bool ParamAccepts(Param p, const Value& v);
// The value nil becomes as `p` (an absent location or byte string).
Value ParamNil(Param p);

struct Method {
  std::string_view name;
  std::uint8_t num_in;
  std::array<Param, 3> in;
  // The results the method has. A template can call a method with one result, or with two when
  // the second is an error (`error_out`); the others exist only to be refused by name.
  std::uint8_t num_out;
  bool error_out;
  // Computes the result of a call on `recv` with `args` (`num_in` values, already checked
  // against `in`). A failure sets `err` to the error the method returns.
  Value (*call)(const Value& recv, const Value* args, std::string& err);
  // Methods with a text result append it instead (`call` is then null), so that a printed result
  // goes straight to the output.
  void (*text)(std::string& out, const Value& recv, const Value* args);
  // The only argument is a time layout: a constant one was split when the template was parsed.
  bool layout_arg = false;
  // The interned name; set by InternMethodNames.
  std::uint32_t id = 0;
};

// A field that exists but is not exported: templates may name it only to be told so.
struct HiddenField {
  std::string_view name;
  std::uint32_t id = 0;
};

// The methods of one type (Type::methods), the commonest first.
struct MethodTable {
  Method* methods;
  std::size_t count;
  HiddenField* hidden;
  std::size_t hidden_count;
};

extern const MethodTable kTimeMethodTable;
extern const MethodTable kDurationMethodTable;
extern const MethodTable kMonthMethodTable;
extern const MethodTable kWeekdayMethodTable;
extern const MethodTable kLocationMethodTable;

// Interns the names of every method and hidden field before the first template is parsed (which
// is what makes the ids readable without a lock afterwards). Safe to call from any thread, any
// number of times.
void InternMethodNames();

// The method called `id` (an interned name) of values of type `t`, or null.
inline const Method* FindMethod(const Type* t, std::uint32_t id) {
  const MethodTable* mt = t->methods;
  if (mt == nullptr || id == 0) return nullptr;
  for (std::size_t i = 0; i < mt->count; ++i) {
    if (mt->methods[i].id == id) return &mt->methods[i];
  }
  return nullptr;
}

// Whether `id` names a field of `t` that exists but is not exported.
bool IsUnexportedField(const Type* t, std::uint32_t id);

}  // namespace tmpl
