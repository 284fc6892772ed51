/*
 * Checks the printf-style formatter and the default text of floats against exact expected bytes.
 * Short helpers wrap C++ values as typed Values, because the type a Value carries decides the
 * wording of error forms, the Go syntax and the precision at which a float is printed. RunTable
 * formats one row at a time into a fresh string and compares the result. Tests on records and
 * lists pass Values that point into a local record, so that record has to live until the table has
 * run.
 */
#include "tmpl/format.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tmpl/time.hpp"

namespace tmpl {
namespace {

Value I(std::int64_t v) { return Value::Int(v); }
Value U8(std::uint64_t v) { return Value::Uint(v, &kUint8Type); }
Value F(double v) { return Value::Float(v); }
// The float32 type matters: F32(0.1f) prints as 0.1, while the same number typed as a double
// prints as 0.10000000149011612.
Value F32(float v) { return Value::Float(v, &kFloat32Type); }
Value S(const char* s) { return Value::StringRef(s); }

// Non-ASCII text in want is written as UTF-8 escapes. A literal is split where a hex digit follows
// an escape, as with \xB0 and C, or the escape would absorb it.
struct Row {
  const char* format;
  std::vector<Value> args;
  std::string want;
};

void RunTable(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    std::string out;
    // Arguments go in as a pointer and a count, so a row without arguments passes a count of zero.
    AppendSprintf(out, row.format, row.args.data(), row.args.size());
    EXPECT_EQ(out, row.want);
  }
}

TEST(Sprintf, Integers) {
  // Hexadecimal of a negative number is a sign and a magnitude, so -255 gives -ff. A precision
  // sets the least number of digits and turns zero padding off: %08.3d of 7 gives five spaces and
  // 007, and %.0d of 0 gives nothing. The smallest int64 has the magnitude 9223372036854775808,
  // one more than the type can hold, so it cannot be printed by negating it as an int64.
  RunTable({
      {"%d", {I(42)}, "42"},
      {"%5d|%-5d|", {I(42), I(42)}, "   42|42   |"},
      {"%05d", {I(-42)}, "-0042"},
      {"%+d % d", {I(42), I(42)}, "+42  42"},
      {"%x %X %#x %#X", {I(255), I(255), I(255), I(255)}, "ff FF 0xff 0XFF"},
      {"%x", {I(-255)}, "-ff"},
      {"%o %#o %O", {I(8), I(8), I(8)}, "10 010 0o10"},
      {"%b %#b", {I(5), I(5)}, "101 0b101"},
      {"%c%c", {I(65), I(0xB0)}, "A\xC2\xB0"},
      {"%q %q", {I(65), I('\n')}, "'A' '\\n'"},
      {"%U %#U", {I(0x1F600), I(65)}, "U+1F600 U+0041 'A'"},
      {"%.3d|%8.3d|%08.3d", {I(7), I(7), I(7)}, "007|     007|     007"},
      {"%.0d|", {I(0)}, "|"},
      {"%d %v", {U8(200), Value::Uint(700002, &kUint32Type)}, "200 700002"},
      {"%d", {Value::Int(std::numeric_limits<std::int64_t>::min())}, "-9223372036854775808"},
      {"%t", {I(1)}, "%!t(int=1)"},
  });
}

// In "%.5|" the bar itself is the verb, so it shows up inside the error form and is not copied as
// text. %.1x rounds 1.96875, which is 1.f8 in hexadecimal, as a tie: the odd digit f goes up and
// carries, giving 0x1.0p+01.
TEST(Sprintf, Floats) {
  // Without a precision, %g and %v use the fewest digits that read back as the same number and
  // turn to an exponent from 1e6 up and below 1e-4: 123456 stays plain, 1234567 becomes
  // 1.234567e+06. Rounding works on the exact binary value: 0.05 is stored slightly above its
  // decimal form and gives 0.1 under %.1f, 0.15 is stored slightly below and gives 0.1 under %.1g,
  // and the true tie 0.5 goes to the even 0. Infinities are padded with spaces even where zeros
  // are asked for.
  RunTable({
      {"%f|%.2f|%8.3f|%-8.2f|",
       {F(3.14159), F(3.14159), F(3.14159), F(3.14159)},
       "3.141590|3.14|   3.142|3.14    |"},
      {"%08.3f|%+.1f|% .1f", {F(-3.14159), F(2), F(2)}, "-003.142|+2.0| 2.0"},
      {"%e %E %.2e",
       {F(123456.789), F(123456.789), F(123456.789)},
       "1.234568e+05 1.234568E+05 1.23e+05"},
      {"%g %g %g %g",
       {F(123456.789), F(1e21), F(0.0001), F(0.00001)},
       "123456.789 1e+21 0.0001 1e-05"},
      {"%G %.3g %.3g %.1g", {F(1e-10), F(1234.5), F(1), F(0.15)}, "1E-10 1.23e+03 1 0.1"},
      {"%v %v %v",
       {F32(23.7583f), F32(0.1f), F(static_cast<double>(0.1f))},
       "23.7583 0.1 0.10000000149011612"},
      {"%v %v %v %v", {F(1e6), F(123456), F32(1234567), F(-0.0)}, "1e+06 123456 1.234567e+06 -0"},
      {"%v %v %v", {F(std::nan("")), F(HUGE_VAL), F(-HUGE_VAL)}, "NaN +Inf -Inf"},
      {"%5.1f|%05.1f|%+v|%+f",
       {F(-HUGE_VAL), F(HUGE_VAL), F(std::nan("")), F(std::nan(""))},
       " -Inf| +Inf|NaN|+NaN"},
      {"%#g %#.3g %#v", {F(1), F(2), F(3)}, "1.00000 2.00 3"},
      {"%0.3f %0.2e %g", {F32(23.7583f), F32(23.7583f), F32(23.7583f)}, "23.758 2.38e+01 23.7583"},
      {"%.0f %.0f %.1f", {F(0.5), F(1.5), F(0.05)}, "0 2 0.1"},
      {"%.3f", {F(1e20)}, "100000000000000000000.000"},
      {"%.30e", {F(0.1)}, "1.000000000000000055511151231258e-01"},
      {"%.60g", {F(0.1)}, "0.1000000000000000055511151231257827021181583404541015625"},
      {"%.5|%.900v|", {F(0.5), F(0.5)}, "%!|(float64=0.5)0.5|"},
      {"%d", {F(1.5)}, "%!d(float64=1.5)"},
      {"%b %b", {F(1), F32(1)}, "4503599627370496p-52 8388608p-23"},
      {"%x %X %x %.1x %x",
       {F(1), F(-3), F(0), F(1.96875), F32(0.1f)},
       "0x1p+00 -0X1.8P+01 0x0p+00 0x1.0p+01 0x1.99999ap-04"},
      {"%#x", {F(1)}, "0x1.0000p+00"},
  });
}

TEST(Sprintf, TextsAndBooleans) {
  // A precision counts characters, not bytes, so %.1s keeps both bytes of the degree sign. %#q
  // uses backquotes unless the text holds one itself. A byte that is not valid UTF-8 keeps its
  // value as \xff instead of becoming a replacement character.
  RunTable({
      {"%s|%5s|%-5s|%.1s",
       {S("hi"), S("hi"), S("hi"),
        S("\xC2\xB0"
          "C")},
       "hi|   hi|hi   |\xC2\xB0"},
      {"%q", {S("a\"b\n")}, "\"a\\\"b\\n\""},
      {"%+q %#q %#q", {S("\xC2\xB0"), S("ab"), S("a`b")}, "\"\\u00b0\" `ab` \"a`b\""},
      {"%q", {S("\xff\x01\xC2\xA0")}, "\"\\xff\\x01\\u00a0\""},
      {"%x % x %#x %X", {S("hi"), S("hi"), S("hi"), S("hi")}, "6869 68 69 0x6869 6869"},
      {"%05s", {S("ab")}, "000ab"},
      {"%t %v", {Value::Bool(true), Value::Bool(false)}, "true false"},
      {"%5t|", {Value::Bool(true)}, " true|"},
  });
}

// Printable means a letter, mark, number, punctuation or symbol of the character database, or
// the ASCII space; %q, %+q and %#U keep those and escape everything else.
TEST(Sprintf, PrintableCharacters) {
  RunTable({
      {"%q", {S("\xCD\xB8")}, "\"\\u0378\""},                   // U+0378: unassigned
      {"%q", {S("\xC3\xA9")}, "\"\xC3\xA9\""},                  // U+00E9: a letter
      {"%q", {S("\xE4\xB8\xAD")}, "\"\xE4\xB8\xAD\""},          // U+4E2D: inside a block range
      {"%q", {S("e\xCC\x81")}, "\"e\xCC\x81\""},                // U+0301: a combining mark
      {"%q", {S("\xC2\xA0")}, "\"\\u00a0\""},                   // no-break space
      {"%q", {S("\xC2\xAD")}, "\"\\u00ad\""},                   // soft hyphen: a format character
      {"%q", {S("\xE2\x80\xA8")}, "\"\\u2028\""},               // line separator
      {"%q", {S("\xEE\x80\x80")}, "\"\\ue000\""},               // private use
      {"%q", {S("\xF0\x9F\x98\x80")}, "\"\xF0\x9F\x98\x80\""},  // U+1F600: a symbol
      {"%q", {S("\xF0\xA0\x80\x80")}, "\"\xF0\xA0\x80\x80\""},  // U+20000: a block range
      {"%q", {S("\xF3\xA0\x82\x80")}, "\"\\U000e0080\""},       // unassigned
      {"%q", {S("\xF0\x9D\x85\xB3")}, "\"\\U0001d173\""},       // a format character
      {"%q", {S("\a\b\f\n\r\t\v\x7F")}, "\"\\a\\b\\f\\n\\r\\t\\v\\x7f\""},
      {"%+q %+q", {S("\xC3\xA9"), S("\xF0\x9F\x98\x80")}, "\"\\u00e9\" \"\\U0001f600\""},
      {"%q %q %q", {I(0x378), I(0x1F600), I(0xE000)}, "'\\u0378' '\xF0\x9F\x98\x80' '\\ue000'"},
      {"%#U|%#U|%#U|%#U",
       {I(0x378), I(0xE9), I(0x2028), I(0x1F600)},
       "U+0378|U+00E9 '\xC3\xA9'|U+2028|U+1F600 '\xF0\x9F\x98\x80'"},
  });
}

TEST(Sprintf, ErrorForms) {
  // A bad verb or argument never stops the formatting; the complaint is written into the output.
  // Left-over arguments are listed with their types, but not once an explicit index has been used:
  // "%[2]d %[1]d" ends after argument 1 of 2 and reports nothing extra. A star takes its width
  // from the next argument, so the text in "%*d" is used up as a bad width and 5 is still printed.
  // %% and %5% take no argument.
  RunTable({
      {"%d", {S("abc")}, "%!d(string=abc)"},
      {"%d %d", {I(1)}, "1 %!d(MISSING)"},
      {"%d", {I(1), I(2)}, "1%!(EXTRA int=2)"},
      {"%d", {I(1), S("a"), F(1.5)}, "1%!(EXTRA string=a, float64=1.5)"},
      {"%z", {I(1)}, "%!z(int=1)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%d %v", {Value(), Value()}, "%!d(<nil>) <nil>"},
      {"%[2]d %[1]d", {I(1), I(2)}, "2 1"},
      {"%[3]d", {I(1)}, "%!d(BADINDEX)"},
      {"%*d|%-*d|%.*f", {I(5), I(42), I(4), I(7), I(2), F(3.14159)}, "   42|7   |3.14"},
      {"%*d", {S("x"), I(5)}, "%!(BADWIDTH)5"},
      {"%% %5%", {}, "% %"},
      {"%T %T %T", {Value::Uint(1, &kUint32Type), S("x"), Value()}, "uint32 string <nil>"},
  });
}

TEST(Sprintf, RecordsListsAndTimes) {
  const testing::Rec rec = testing::Sample();
  // These Values point into rec.values, so the vector must not be resized before the table has
  // run.
  const Value ch = Value::Record(&testing::kChanType, &rec.values[0]);
  const Value chp = Value::Pointer(&testing::kChanPtrType, &rec.values[0]);
  const Value nilp = Value::Pointer(&testing::kChanPtrType, nullptr);
  const Value list = Value::List(&testing::kChanListType, rec.values.data(), rec.values.size());
  const Value t = Value::FromTime(rec.time);
  // Month is an integer with its own type: %v prints the name, %d the number, and 13, which has no
  // name, falls back to %!Month(13).
  const Value month = Value::Int(12, &kMonthType);
  // A verb given to a record or list is passed down to its members. %d therefore prints the
  // channel number but gives the name, the unit and the float an error form each.
  RunTable({
      {"%v",
       {ch},
       "{1 Temperature \xC2\xB0"
       "C 23.7583}"},
      {"%+v",
       {ch},
       "{Number:1 Name:Temperature Unit:\xC2\xB0"
       "C Value:23.7583}"},
      {"%v %v",
       {chp, nilp},
       "&{1 Temperature \xC2\xB0"
       "C 23.7583} <nil>"},
      {"%d",
       {ch},
       "{1 %!d(string=Temperature) %!d(string=\xC2\xB0"
       "C) %!d(float32=23.7583)}"},
      {"%v",
       {list},
       "[{1 Temperature \xC2\xB0"
       "C 23.7583} {2 Humidity % 41.5}]"},
      {"%v|%s|%q",
       {t, t, t},
       "2023-12-05 16:35:00.6 +0000 UTC|2023-12-05 16:35:00.6 +0000 UTC|\"2023-12-05 16:35:00.6 "
       "+0000 UTC\""},
      {"%d", {t}, "%!d(time.Time=2023-12-05 16:35:00.6 +0000 UTC)"},
      {"%v %d %s", {month, month, Value::Int(13, &kMonthType)}, "December 12 %!Month(13)"},
  });
}

TEST(Sprintf, GoSyntax) {
  testing::Rec rec = testing::Sample();
  const std::uint8_t counter = 5;
  // A local counter replaces the sample's own, because the expected texts contain its address and
  // the test has to know it.
  rec.counter = &counter;
  // Points into the record's own vector, at the second channel; its address appears in the
  // expected text as well.
  rec.ch = &rec.values[1];
  const Value ch = Value::Record(&testing::kChanType, &rec.values[0]);
  const Value chp = Value::Pointer(&testing::kChanPtrType, &rec.values[0]);
  const Value nilp = Value::Pointer(&testing::kChanPtrType, nullptr);
  const Value list = Value::List(&testing::kChanListType, rec.values.data(), rec.values.size());
  const Value cnt = Value::Pointer(&kUint8PtrType, &counter);
  char addr[32];
  // 32 characters are ample: a 64-bit address needs 0x, at most 16 digits and the terminating
  // zero, 19 in all.
  std::snprintf(addr, sizeof addr, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(&counter));
  char ch_addr[32];
  std::snprintf(ch_addr, sizeof ch_addr, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(rec.ch));
  const std::string chan0 =
      "tmpl.Chan{Number:0x1, Name:\"Temperature\", Unit:\"\xC2\xB0"
      "C\", Value:23.7583}";
  const std::string chan1 = "tmpl.Chan{Number:0x2, Name:\"Humidity\", Unit:\"%\", Value:41.5}";
  // The typed null pointer prints as (*tmpl.Chan)(nil), while a Value with no type at all prints
  // as <nil>. At the top level a pointer to a record prints as & and the record. 700002 is
  // 0xaae62, and in %#.2v the precision cuts abc to ab before the quotes are added.
  RunTable({
      // Unsigned numbers in hexadecimal, signed ones and floats as %v writes them.
      {"%#v %#v %#v %#v",
       {U8(5), Value::Uint(700002, &kUint32Type), I(-3), Value::Uint(0, &kUint64Type)},
       "0x5 0xaae62 -3 0x0"},
      {"%#v %#v %#v %#v %#v",
       {F32(23.7583f), F(2), F(1e6), F(1e21), F(-0.5)},
       "23.7583 2 1e+06 1e+21 -0.5"},
      {"%#v %#v %#v", {F(std::nan("")), F(HUGE_VAL), F(-HUGE_VAL)}, "NaN +Inf -Inf"},
      {"%#v %#v %#.2v",
       {S("T'9\"\n"),
        S("\xC2\xB0"
          "C"),
        S("abc")},
       "\"T'9\\\"\\n\" \"\xC2\xB0"
       "C\" \"ab\""},
      {"%#v %#v", {Value::Bool(true), Value()}, "true <nil>"},
      // Month, weekday and duration have no Go syntax of their own: their numbers.
      {"%#v %#v %#v",
       {Value::Int(12, &kMonthType), Value::Int(2, &kWeekdayType),
        Value::Int(3723000000000, &kDurationType)},
       "12 2 3723000000000"},
      {"%#v", {ch}, chan0},
      {"%#v", {chp}, "&" + chan0},
      {"%#v", {nilp}, "(*tmpl.Chan)(nil)"},
      {"%#v", {list}, "[]tmpl.Chan{" + chan0 + ", " + chan1 + "}"},
      {"%#v %#v",
       {cnt, Value::Pointer(&kUint8PtrType, nullptr)},
       std::string("(*uint8)(") + addr + ") (*uint8)(nil)"},
      {"%#v",
       {testing::ValueOf(rec)},
       "tmpl.Rec{Serial:0xaae62, Name:\"T9\", Time:time.Date(2023, time.December, 5, 16, 35, 0, "
       "600000000, "
       "time.UTC), Counter:(*uint8)(" +
           std::string(addr) + "), Values:[]tmpl.Chan{" + chan0 + ", " + chan1 +
           "}, Ch:(*tmpl.Chan)(" + ch_addr + "), Neg:-3, Big:1.234567e+06, Flag:false}"},
      // Inside a record, references print as addresses in %v too.
      {"%v",
       {testing::ValueOf(rec)},
       "{700002 T9 2023-12-05 16:35:00.6 +0000 UTC " + std::string(addr) +
           " [{1 Temperature \xC2\xB0"
           "C 23.7583} "
           "{2 Humidity % 41.5}] " +
           ch_addr + " -3 1.234567e+06 false}"},
  });
}

TEST(Sprintf, GoSyntaxOfTimes) {
  const Time local = TimeLocal(1701794100, 0);
  // The third member of Time is the zone's offset in seconds: 19800 is five and a half hours and
  // turns 16:35 into 22:05, and -12600 turns it into 13:05.
  RunTable({
      {"%#v",
       {Value::FromTime(TimeUtc(1709294400, 0))},
       "time.Date(2024, time.March, 1, 12, 0, 0, 0, time.UTC)"},
      {"%#v",
       {Value::FromTime(Time{1701794100, 7, 19800, "IST"})},
       "time.Date(2023, time.December, 5, 22, 5, 0, 7, time.Location(\"IST\"))"},
      {"%#v",
       {Value::FromTime(Time{1701794100, 0, -12600, ""})},
       "time.Date(2023, time.December, 5, 13, 5, 0, 0, time.Location(\"\"))"},
      {"%#v",
       {Value::FromTime(TimeUtc(-62135596800, 0))},
       "time.Date(1, time.January, 1, 0, 0, 0, 0, time.UTC)"},
      // The precision cuts the text, as for any text a method gives.
      {"%#.9v", {Value::FromTime(TimeUtc(0, 0))}, "time.Date"},
  });
  std::string out;
  const Value lv = Value::FromTime(local);
  AppendSprintf(out, "%#v", &lv, 1);
  // The wall clock of a local time depends on the machine's zone, so only the end of the text is
  // compared.
  EXPECT_TRUE(out.ends_with(", time.Local)")) << out;
}

TEST(Sprintf, ByteStringsAndLocations) {
  const Value b = Value::Bytes("20\n");
  // A nil byte string and an empty list look alike under %v, as []; %#v tells that it is nil.
  const Value nilb = Value::NilBytes();
  const Value utc = Value::FromLocation(LocationOf(TimeUtc(0, 0)));
  const Value fixed = Value::FromLocation(LocationOf(Time{0, 0, 3600, "CET"}));
  // %v and %d list the bytes as numbers, while %s, %q and %x treat them as one text. Other verbs
  // apply to each byte in turn, so %t reports three errors inside the brackets.
  RunTable({
      {"%v|%d|%s|%q|%x|% X",
       {b, b, b, b, b, b},
       "[50 48 10]|[50 48 10]|20\n|\"20\\n\"|32300a|32 30 0A"},
      {"%#v|%#v|%v|%T", {b, nilb, nilb, b}, "[]byte{0x32, 0x30, 0xa}|[]byte(nil)|[]|[]uint8"},
      {"%c|%o|%t", {b, b, b}, "[2 0 \n]|[62 60 12]|[%!t(uint8=50) %!t(uint8=48) %!t(uint8=10)]"},
      {"%v|%s|%q|%T", {utc, utc, utc, utc}, "UTC|UTC|\"UTC\"|*time.Location"},
      // Go syntax of a location: the expression a time's own Go syntax uses for its zone (the
      // language would list the zone's internal tables instead).
      {"%v|%#v|%#v", {fixed, fixed, utc}, "CET|time.Location(\"CET\")|time.UTC"},
  });
}

TEST(FloatDefault, ShortestAtItsOwnPrecision) {
  struct Case {
    double v;
    int bits;
    const char* want;
  };
  // bits sets the precision at which the digits must be unique. The largest float32, passed as
  // 3.4028234663852886e38, needs just 3.4028235e+38 to be told apart from its neighbours.
  const Case rows[] = {
      {23.7583f, 32, "23.7583"}, {1234567, 32, "1.234567e+06"},
      {1e-05f, 32, "1e-05"},     {0.0001f, 32, "0.0001"},
      {123456, 32, "123456"},    {100000, 64, "100000"},
      {1e6, 64, "1e+06"},        {0, 32, "0"},
      {-2.5, 64, "-2.5"},        {3.4028234663852886e38, 32, "3.4028235e+38"},
      {5e-324, 64, "5e-324"},
  };
  for (const Case& row : rows) {
    std::string out;
    AppendFloatDefault(out, row.v, row.bits);
    EXPECT_EQ(out, row.want) << row.v;
  }
}

}  // namespace
}  // namespace tmpl
