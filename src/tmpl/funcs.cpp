/*
 * Implements comparison, truth, length, indexing, slicing and text escaping over template values.
 * Comparison first sorts operands into basic kinds, then handles mixed signed and unsigned
 * integers, and passes the remaining values to a second path that works by host kind, nil and
 * type. Indexing and slicing share one argument check whose upper bound is inclusive. Failures are
 * reported by writing to the caller's err and returning false or an empty Value, and err is left
 * untouched otherwise, so callers must look at err to tell failure from a plain false. The
 * escapers append to the caller's buffer.
 */
#include "tmpl/funcs.hpp"

#include <array>

#include "tmpl/format.hpp"

namespace tmpl {

namespace {

// Signed and unsigned integers are separate kinds so that Eq and Lt can notice a mixed pair and
// compare it without a wrapping cast.
enum class Basic { kInvalid, kBool, kInt, kUint, kFloat, kString };

// No value and valid values such as lists, records or times both give kInvalid, so a caller that
// must tell them apart has to test Valid() as well.
Basic BasicKind(const Value& v) {
  if (!v.Valid()) return Basic::kInvalid;
  switch (v.kind()) {
    case Kind::kBool:
      return Basic::kBool;
    case Kind::kInt:
      return Basic::kInt;
    case Kind::kUint:
      return Basic::kUint;
    case Kind::kFloat:
      return Basic::kFloat;
    case Kind::kString:
      return Basic::kString;
    default:
      return Basic::kInvalid;
  }
}

constexpr std::string_view kBadComparison = "incompatible types for comparison";
constexpr std::string_view kBadComparisonType = "invalid type for comparison";

// The kinds of the host language that decide which values compare at all.
enum class HostKind { kNone, kStruct, kSlice, kPointer, kBasic };

HostKind HostKindOf(const Value& v) {
  if (!v.Valid()) return HostKind::kNone;
  switch (v.kind()) {
    case Kind::kTime:
    case Kind::kRecord:
      return HostKind::kStruct;
    // Lists and byte strings share a host kind, so comparing one with the other passes the kind
    // test in EqOther and is refused later by Comparable, unless one of them is nil.
    case Kind::kList:
    case Kind::kBytes:
      return HostKind::kSlice;
    case Kind::kPointer:
    case Kind::kLocation:
      return HostKind::kPointer;
    default:
      return HostKind::kBasic;
  }
}

bool IsNil(const Value& v) { return !v.Valid() || v.IsNilPointer() || v.IsNilBytes(); }

// Whether values of `t` compare with ==: lists and byte strings do not, nor records holding one.
bool Comparable(const Type* t) {
  // Recurses through the fields of nested records but stops at pointers, which compare by address
  // whatever they point to.
  switch (t->kind) {
    case Kind::kList:
    case Kind::kBytes:
      return false;
    case Kind::kRecord:
      for (std::size_t i = 0; i < t->record->count; ++i) {
        if (!Comparable(t->record->fields[i].type)) return false;
      }
      return true;
    default:
      return true;
  }
}

// == on two values of the same comparable type.
bool Same(const Value& a, const Value& b) {
  // The kind of `a` picks the accessor used on both values, so calling this with differing types
  // would read `b` wrongly; EqOther tests type equality first.
  switch (a.kind()) {
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Kind::kUint:
      return a.AsUint() == b.AsUint();
    case Kind::kFloat:
      return a.AsFloat() == b.AsFloat();
    case Kind::kString:
      return a.AsString() == b.AsString();
    case Kind::kTime: {
      // The instant and the zone.
      const Time& x = a.AsTime();
      const Time& y = b.AsTime();
      return x.sec == y.sec && x.nsec == y.nsec && x.loc() == y.loc() && x.offset == y.offset &&
             x.zone == y.zone;
    }
    case Kind::kLocation: {
      const Location& x = a.AsLocation();
      const Location& y = b.AsLocation();
      // Offset and name count just for fixed zones; for the other kinds an equal kind is enough.
      return x.kind == y.kind &&
             (x.kind != TimeLoc::kFixed || (x.offset == y.offset && x.name == y.name));
    }
    case Kind::kPointer:
      return a.Ptr() == b.Ptr();
    case Kind::kRecord: {
      const RecordType* rt = a.type()->record;
      for (std::size_t i = 0; i < rt->count; ++i) {
        if (!Same(rt->fields[i].get(a.Ptr()), rt->fields[i].get(b.Ptr()))) return false;
      }
      return true;
    }
    case Kind::kList:
    case Kind::kBytes:
      break;
  }
  return false;
}

std::string Sprintf1(std::string_view format, const Value& v) {
  std::string s;
  AppendSprintf(s, format, &v, 1);
  return s;
}

// eq on two values that are neither numbers, texts nor booleans: values of one kind compare (nil
// with anything); references by identity, records and times field by field, values of
// different types are unequal. Lists never compare, not even with themselves.
bool EqOther(const Value& a, const Value& b, bool& truth, std::string& err) {
  const HostKind ka = HostKindOf(a);
  const HostKind kb = HostKindOf(b);
  // Runs before the nil test, so a record against a nil pointer is an error, not merely unequal. A
  // missing value has kNone and is let through, which also keeps type() from being called on it
  // here.
  if (ka != kb && ka != HostKind::kNone && kb != HostKind::kNone) {
    err = "non-comparable types " + Sprintf1("%s", a) + ": " + std::string(a.type()->name) + ", " +
          std::string(b.type()->name) + ": " + Sprintf1("%v", b);
    return false;
  }
  // With at least one side nil, the result is true just when both are. Past this point both values
  // are valid, so type() can be used.
  if (IsNil(a) || IsNil(b)) {
    truth = IsNil(a) == IsNil(b);
    return true;
  }
  // Testing `b` alone is enough: if `a` is a record holding a list while `b` is comparable, their
  // types differ and the line below gives false without calling Same.
  if (!Comparable(b.type())) {
    err = "non-comparable type " + Sprintf1("%s", b) + ": " + std::string(b.type()->name);
    return false;
  }
  truth = a.type() == b.type() && Same(a, b);
  return true;
}

// Index argument: an integer in [0, cap].
bool IndexArg(const Value& index, std::size_t cap, std::int64_t& x, std::string& err) {
  if (!index.Valid()) {
    err = "cannot index slice/array with nil";
    return false;
  }
  if (index.kind() == Kind::kInt) {
    x = index.AsInt();
  } else if (index.kind() == Kind::kUint) {
    // A value above the signed range, such as 2^63, turns negative here and is then rejected by
    // the x < 0 test.
    x = static_cast<std::int64_t>(index.AsUint());
  } else {
    err = "cannot index slice/array with type ";
    err.append(index.type()->name);
    return false;
  }
  // x == cap passes because a slice may end at the length. Index, which needs an existing element,
  // rejects that value itself.
  if (x < 0 || static_cast<std::uint64_t>(x) > cap) {
    err = "index out of range: " + std::to_string(x);
    return false;
  }
  return true;
}

// The name of the type a function sees after following a reference: a location is a reference
// to a record of the time package.
std::string_view IndirectName(const Value& v) {
  return v.kind() == Kind::kLocation ? std::string_view("time.Location") : v.type()->name;
}

// Requires lo <= hi <= size, which Slice has checked; otherwise hi - lo would wrap around.
Value SubString(const Value& s, std::size_t lo, std::size_t hi) {
  const std::string_view v = s.AsString().substr(lo, hi - lo);
  // Owned texts are copied; texts of the data or the template outlive the execution.
  return s.Owned() ? Value::StringOwned(std::string(v)) : Value::StringRef(v);
}

}  // namespace

bool Truth(const Value& v) {
  if (!v.Valid()) return false;
  switch (v.kind()) {
    case Kind::kBool:
      return v.AsBool();
    case Kind::kInt:
      return v.AsInt() != 0;
    case Kind::kUint:
      return v.AsUint() != 0;
    // NaN differs from 0 and so counts as true.
    case Kind::kFloat:
      return v.AsFloat() != 0;
    case Kind::kString:
      return !v.AsString().empty();
    case Kind::kList:
      return v.ListLen() > 0;
    case Kind::kBytes:
      return !v.AsString().empty();
    case Kind::kPointer:
      return v.Ptr() != nullptr;
    case Kind::kTime:
    case Kind::kLocation:
    case Kind::kRecord:
      return true;
  }
  return false;
}

// Compares `a` with each operand in turn and stops at the first match, so later operands aren't
// checked: 1 against 1 and "a" gives true, while 1 against "a" and 1 fails on the text.
bool Eq(const Value& a, const Value* others, std::size_t n, std::string& err) {
  if (n == 0) {
    err = "missing argument for comparison";
    return false;
  }
  const Basic k1 = BasicKind(a);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& b = others[i];
    const Basic k2 = BasicKind(b);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == Basic::kInt && k2 == Basic::kUint) {
        // The sign test must come before the cast: -1 would become 2^64-1 and equal the largest
        // unsigned value.
        truth = a.AsInt() >= 0 && static_cast<std::uint64_t>(a.AsInt()) == b.AsUint();
      } else if (k1 == Basic::kUint && k2 == Basic::kInt) {
        truth = b.AsInt() >= 0 && a.AsUint() == static_cast<std::uint64_t>(b.AsInt());
      } else if (a.Valid() && b.Valid()) {
        err = kBadComparison;
        return false;
      }
    } else {
      switch (k1) {
        case Basic::kBool:
          truth = a.AsBool() == b.AsBool();
          break;
        case Basic::kFloat:
          truth = a.AsFloat() == b.AsFloat();
          break;
        case Basic::kInt:
          truth = a.AsInt() == b.AsInt();
          break;
        case Basic::kUint:
          truth = a.AsUint() == b.AsUint();
          break;
        case Basic::kString:
          truth = a.AsString() == b.AsString();
          break;
        case Basic::kInvalid:
          if (!EqOther(a, b, truth, err)) return false;
          break;
      }
    }
    if (truth) return true;
  }
  return false;
}

// Orders numbers of one kind, mixed integers and texts. Booleans and non-basic values have no
// order and set err.
bool Lt(const Value& a, const Value& b, std::string& err) {
  const Basic k1 = BasicKind(a);
  const Basic k2 = BasicKind(b);
  if (k1 == Basic::kInvalid || k2 == Basic::kInvalid) {
    err = kBadComparisonType;
    return false;
  }
  if (k1 != k2) {
    if (k1 == Basic::kInt && k2 == Basic::kUint) {
      // A negative number is below every unsigned one, so -1 < 0 holds here without the cast,
      // which would make -1 huge.
      return a.AsInt() < 0 || static_cast<std::uint64_t>(a.AsInt()) < b.AsUint();
    }
    if (k1 == Basic::kUint && k2 == Basic::kInt) {
      return b.AsInt() >= 0 && a.AsUint() < static_cast<std::uint64_t>(b.AsInt());
    }
    err = kBadComparison;
    return false;
  }
  switch (k1) {
    case Basic::kBool:
      err = kBadComparisonType;
      return false;
    case Basic::kFloat:
      return a.AsFloat() < b.AsFloat();
    case Basic::kInt:
      return a.AsInt() < b.AsInt();
    case Basic::kUint:
      return a.AsUint() < b.AsUint();
    case Basic::kString:
      // Texts are ordered byte by byte, so "Z" comes before "a".
      return a.AsString() < b.AsString();
    case Basic::kInvalid:
      break;
  }
  return false;
}

Value Len(const Value& v0, std::string& err) {
  Value v = v0;
  if (v.Valid() && v.kind() == Kind::kPointer) {
    if (v.Ptr() == nullptr) {
      err = "len of nil pointer";
      return {};
    }
    // One level of reference is followed; a pointer to a pointer ends in the error below.
    v = v.Deref();
  }
  if (v.Valid() && v.kind() == Kind::kList)
    return Value::Int(static_cast<std::int64_t>(v.ListLen()));
  if (v.Valid() && (v.kind() == Kind::kString || v.kind() == Kind::kBytes)) {
    // The length is in bytes, not characters: "é" in UTF-8 gives 2.
    return Value::Int(static_cast<std::int64_t>(v.AsString().size()));
  }
  err = "len of type ";
  err.append(v.Valid() ? IndirectName(v) : "<nil>");
  return {};
}

// Applies the indexes from left to right, each to the result of the previous one, so indexes 1 and
// 2 on a list of lists give element 2 of element 1. With no index the item itself comes back.
Value Index(const Value& item0, const Value* idx, std::size_t n, std::string& err) {
  if (!item0.Valid()) {
    err = "index of untyped nil";
    return {};
  }
  Value item = item0;
  for (std::size_t i = 0; i < n; ++i) {
    // Done on every round, so elements that are themselves references can be indexed further.
    if (item.kind() == Kind::kPointer) {
      if (item.Ptr() == nullptr) {
        err = "index of nil pointer";
        return {};
      }
      item = item.Deref();
    }
    std::int64_t x = 0;
    if (item.kind() == Kind::kList) {
      if (!IndexArg(idx[i], item.ListLen(), x, err)) return {};
      // IndexArg lets the length through: on a list of 3, index 3 arrives here and must be stopped
      // before ListAt.
      if (static_cast<std::size_t>(x) == item.ListLen()) {
        err = "reflect: slice index out of range";
        return {};
      }
      item = item.ListAt(static_cast<std::size_t>(x));
    } else if (item.kind() == Kind::kString || item.kind() == Kind::kBytes) {
      const std::string_view s = item.AsString();
      if (!IndexArg(idx[i], s.size(), x, err)) return {};
      if (static_cast<std::size_t>(x) == s.size()) {
        err = item.kind() == Kind::kString ? "reflect: string index out of range"
                                           : "reflect: slice index out of range";
        return {};
      }
      // Indexing a text yields one byte as an unsigned number, not a character: index 0 of "é" in
      // UTF-8 gives 195.
      item = Value::Uint(static_cast<unsigned char>(s[static_cast<std::size_t>(x)]), &kUint8Type);
    } else {
      err = "can't index item of type ";
      err.append(IndirectName(item));
      return {};
    }
  }
  return item;
}

// Unlike Len and Index, this doesn't follow references, so a pointer gets the "can't slice" error.
Value Slice(const Value& item, const Value* idx, std::size_t n, std::string& err) {
  if (!item.Valid()) {
    err = "slice of untyped nil";
    return {};
  }
  if (n > 3) {
    err = "too many slice indexes: " + std::to_string(n);
    return {};
  }
  std::size_t len = 0;
  if (item.kind() == Kind::kBytes) {
    len = item.AsString().size();
  } else if (item.kind() == Kind::kString) {
    if (n == 3) {
      err = "cannot 3-index slice a string";
      return {};
    }
    len = item.AsString().size();
  } else if (item.kind() == Kind::kList) {
    len = item.ListLen();
  } else {
    err = "can't slice item of type ";
    err.append(item.type()->name);
    return {};
  }
  // Defaults for omitted indexes: start 0 and end len. On a length of 5, the single index 2 gives
  // {2, 5, 0}, the range from 2 to the end. The third entry is read just when three indexes are
  // given.
  std::int64_t x[3] = {0, static_cast<std::int64_t>(len), 0};
  for (std::size_t i = 0; i < n; ++i) {
    // Every index is bounded by the length, the third one included.
    if (!IndexArg(idx[i], len, x[i], err)) return {};
  }
  if (x[0] > x[1]) {
    err = "invalid slice index: " + std::to_string(x[0]) + " > " + std::to_string(x[1]);
    return {};
  }
  // The third index is validated but has no effect on the result, which is built from lo and hi
  // alone.
  if (n == 3 && x[1] > x[2]) {
    err = "invalid slice index: " + std::to_string(x[1]) + " > " + std::to_string(x[2]);
    return {};
  }
  const auto lo = static_cast<std::size_t>(x[0]);
  const auto hi = static_cast<std::size_t>(x[1]);
  if (item.kind() == Kind::kString) return SubString(item, lo, hi);
  if (item.kind() == Kind::kBytes) {
    // Returned unchanged so that a nil byte string stays nil, which eq can tell from an empty one.
    if (item.IsNilBytes()) return item;
    return Value::Bytes(std::string(item.AsString().substr(lo, hi - lo)));
  }
  return item.ListSlice(lo, hi);
}

namespace {

// Bytes the JavaScript escaping must look at: controls, \ ' " < > & = and every non-ASCII byte.
constexpr std::array<bool, 256> kJsSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : {'\\', '\'', '"', '<', '>', '&', '='}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

void AppendJsEscaped(std::string& out, std::string_view s, JsEscape form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool json = form == JsEscape::kJson;
  // Writes exactly four hex digits, so the value must be below 0x10000; higher bits would be lost.
  const auto append_u4 = [&out](char32_t v) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
  };
  // `run` marks the start of bytes not yet copied. Unescaped bytes just move `i` on, and the whole
  // stretch is appended in one go before the next escape or at the end.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kJsSpecial[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      const char* rep = nullptr;
      switch (c) {
        case '\\':
          rep = "\\\\";
          break;
        case '\'':
          // JSON has no \' escape, so in that form the quote stays as it is.
          rep = json ? nullptr : "\\'";
          break;
        case '"':
          rep = "\\\"";
          break;
        case '<':
          rep = "\\u003C";
          break;
        case '>':
          rep = "\\u003E";
          break;
        case '&':
          rep = "\\u0026";
          break;
        case '=':
          rep = "\\u003D";
          break;
        default:
          break;
      }
      if (rep == nullptr && c >= 0x20) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (rep != nullptr) {
        out.append(rep);
      } else {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    std::size_t len = 1;
    const char32_t r = DecodeRune(s.substr(i), len);
    // Bytes that are not UTF-8 decode as U+FFFD, which is printable: js keeps them as they are.
    const bool not_utf8 = json && r == 0xFFFD && len == 1;
    if (!not_utf8 && IsPrintRune(r)) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    i += len;
    run = i;
    if (r < 0x10000) {
      append_u4(r);
    } else if (json) {
      const char32_t v = r - 0x10000;
      append_u4(0xD800 + (v >> 10));
      append_u4(0xDC00 + (v & 0x3FF));
    } else {
      // js writes all the digits of a character above U+FFFF after one \u: five or six.
      char buf[8];
      int n = 0;
      // Digits come out lowest first, so they are stored and then written in reverse. A code point
      // needs at most six, which fits the buffer.
      for (char32_t v = r; v > 0; v >>= 4) buf[n++] = kHex[v & 0xF];
      out.append("\\u");
      while (n > 0) out.push_back(buf[--n]);
    }
  }
  // Copies the tail after the last escape, or the whole input if nothing was escaped.
  out.append(s.data() + run, s.size() - run);
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '"':
        rep = "&#34;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '\0':
        // A NUL becomes the UTF-8 bytes of U+FFFD instead of an entity.
        rep = "\xEF\xBF\xBD";
        break;
      default:
        // Continues the for loop, not just the switch, so the byte stays in the pending run.
        // Multi-byte UTF-8 passes through this way, as none of its bytes match an ASCII case.
        continue;
    }
    out.append(s.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

// Works byte by byte, so a UTF-8 "é" becomes %C3%A9.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      // This doesn't clash with a literal plus, which takes the branch below and becomes %2B.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace tmpl
