/*
 * Runs template texts over the sample record and compares the output or the error text exactly.
 * Render parses a text, executes it and turns a failure into a prefixed message placed after the
 * output written so far, so one kind of table serves for results, parse errors and execution
 * errors. Later tests call Parse and Execute themselves to pass program functions, to reuse one
 * parsed template, to share it between threads and to set limits. ValueOf is given the record's
 * address, so the record must live until Execute returns.
 */
#include "tmpl/template.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace tmpl {
namespace {

using testing::Rec;
using testing::Sample;
using testing::ValueOf;

// name only labels a failing row; want is the full output or, for a failure, what Render makes of
// it, prefix included. The unnamed namespace keeps this Row apart from the different Row of the
// formatter tests, which also sits in namespace tmpl.
struct Row {
  const char* name;
  std::string text;
  std::string want;
};

// Parses and executes `text` as the template "topic" over `rec`; the output, or the error text.
std::string Render(const std::string& text, const Rec& rec, std::string* err = nullptr) {
  // The name given here appears in the expected messages, as in "template: topic:1:8", so changing
  // it breaks the error tables.
  auto t = Template::Parse("topic", text);
  if (!t.ok()) {
    // err receives the bare message without the prefix, and keeps its old content when rendering
    // succeeds.
    if (err != nullptr) *err = t.error().Text();
    return "PARSE ERROR: " + t.error().Text();
  }
  std::string out;
  auto st = t->Execute(out, ValueOf(rec));
  if (!st.IsOk()) {
    if (err != nullptr) *err = st.Text();
    // Text written before the failure is kept: "ab{{.Ch.Number}}" returns ab followed by the
    // error.
    return out + "EXEC ERROR: " + st.Text();
  }
  return out;
}

void RunTable(const std::vector<Row>& rows) {
  // One record can serve the whole table because Render takes it as const.
  const Rec rec = Sample();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Render(row.text, rec), row.want);
  }
}

// Dot is the current value, and $ is the one the template was started with. with and range move
// dot but leave $ alone, so $.Name still finds the record inside a with. A called template gets a
// $ of its own, set to its argument, which is why "z" prints 5.
TEST(Template, LanguageConstructs) {
  // Messages count lines from 1 and columns from 0: in "{{range .Ch}}" eight characters precede
  // .Ch, hence 1:8. A piped value becomes the last argument of the next command, so .Serial turns
  // into "700002" through printf and into 6 through len. range with = assigns the outer variables,
  // which keep the values of the last pass: index 1 and channel number 2 print as 12. An absent
  // reference counts as false in with and prints as <nil>, but ranging over it is an error even
  // where there is an else branch.
  RunTable({
      {"text only", "plain text", "plain text"},
      {"field", "{{.Serial}}", "700002"},
      {"fields and text", "VEQ/{{.Name}}/{{.Serial}}", "VEQ/T9/700002"},
      {"comment", "a{{/* note */}}b", "ab"},
      {"trim markers", "a  \n{{- .Name -}}\n  b", "aT9b"},
      {"trimmed comment", "a \n{{- /* x */ -}}\n b", "ab"},
      {"minus without blank is a number", "{{-3}}", "-3"},
      {"pipeline", "{{.Name | printf \"%s!\"}}", "T9!"},
      {"pipeline of three", "{{.Serial | printf \"%d\" | len}}", "6"},
      {"parenthesised", "{{printf \"%d-%s\" (len .Values) .Name}}", "2-T9"},
      {"declare", "{{$x := .Name}}{{$x}}", "T9"},
      {"assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"dollar inside with", "{{with .Values}}{{$.Name}}{{end}}", "T9"},
      {"field of a parenthesised value", "{{(index .Values 1).Name}}", "Humidity"},
      {"variable field", "{{$v := index .Values 0}}{{$v.Unit}}",
       "\xC2\xB0"
       "C"},
      {"if false", "{{if .Flag}}a{{else}}b{{end}}", "b"},
      {"if on a number", "{{if .Neg}}t{{end}}", "t"},
      {"else if", "{{if .Flag}}a{{else if .Serial}}b{{else}}c{{end}}", "b"},
      {"with absent reference", "{{with .Ch}}{{.Name}}{{else}}none{{end}}", "none"},
      {"with sets dot", "{{with .Name}}[{{.}}]{{end}}", "[T9]"},
      {"else with", "{{with .Ch}}x{{else with .Name}}{{.}}{{end}}", "T9"},
      {"variables end with their block", "{{if 1}}{{$y := 2}}{{$y}}{{end}}", "2"},
      {"range", "{{range .Values}}{{.Number}}{{end}}", "12"},
      {"range two variables", "{{range $i, $v := .Values}}{{$i}}:{{$v.Name}} {{end}}",
       "0:Temperature 1:Humidity "},
      {"range one variable", "{{range $v := .Values}}{{$v.Number}}{{end}}", "12"},
      {"range assigning",
       "{{$i := 9}}{{$v := 0}}{{range $i, $v = .Values}}{{end}}{{$i}}{{$v.Number}}", "12"},
      {"range else", "{{range slice .Values 0 0}}x{{else}}empty{{end}}", "empty"},
      {"break", "{{range .Values}}{{if eq .Number 2}}{{break}}{{end}}{{.Name}}{{end}}",
       "Temperature"},
      {"continue", "{{range .Values}}{{if eq .Number 1}}{{continue}}{{end}}{{.Name}}{{end}}",
       "Humidity"},
      {"range over an integer", "{{range 3}}{{.}}{{end}}", "012"},
      {"range over nothing", "{{range .Ch}}x{{else}}-{{end}}",
       "EXEC ERROR: template: topic:1:8: executing \"topic\" at <.Ch>: range can't iterate over "
       "<nil>"},
      {"define and template", "{{define \"x\"}}<{{.}}>{{end}}{{template \"x\" .Name}}", "<T9>"},
      {"block", "{{block \"b\" .Serial}}[{{.}}]{{end}}", "[700002]"},
      {"template without data", "{{define \"y\"}}{{.}}{{end}}{{template \"y\"}}", "<no value>"},
      {"called template has its own $", "{{define \"z\"}}{{$}}{{end}}{{template \"z\" 5}}", "5"},
      {"string escapes", "{{\"a\\tb\\u00b0\\x41\"}}",
       "a\tb\xC2\xB0"
       "A"},
      {"raw string", "{{`a\\tb`}}", "a\\tb"},
      {"character", "{{'a'}} {{'\\n'}}", "97 10"},
      {"hex, octal, binary, underscores", "{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}}",
       "31 15 15 5 1000"},
      {"floats", "{{1e3}} {{1.5}} {{.5}} {{0x1p-2}}", "1000 1.5 0.5 0.25"},
      {"booleans and nil", "{{true}} {{print nil}}", "true <nil>"},
      {"optional counter", "{{.Counter}}", "5"},
      {"absent reference prints nil", "{{.Ch}}", "<nil>"},
      {"record", "{{index .Values 0}}",
       "{1 Temperature \xC2\xB0"
       "C 23.7583}"},
      {"list", "{{.Values}}",
       "[{1 Temperature \xC2\xB0"
       "C 23.7583} {2 Humidity % 41.5}]"},
      {"time", "{{.Time}}", "2023-12-05 16:35:00.6 +0000 UTC"},
      {"float forms", "{{.Big}} {{.Neg}}", "1.234567e+06 -3"},
  });
}

TEST(Template, TimeMethods) {
  // A piped text arrives as the method's argument, as in "15:04" | .Time.Format. December 5 is day
  // 339 because 334 days of 2023 come before December. A month prints as its name by default and
  // as 12 under %d, and it compares equal to the plain constant 12.
  RunTable({
      {"format", "{{ .Time.Format \"2006-01-02T15:04:05.999999999Z07:00\" }}",
       "2023-12-05T16:35:00.6Z"},
      {"format from a pipeline", "{{\"15:04\" | .Time.Format}}", "16:35"},
      {"date parts",
       "{{.Time.Year}} {{.Time.Month}} {{.Time.Day}} {{.Time.YearDay}} {{.Time.Weekday}}",
       "2023 December 5 339 Tuesday"},
      {"clock parts", "{{.Time.Hour}}:{{.Time.Minute}}:{{.Time.Second}}.{{.Time.Nanosecond}}",
       "16:35:0.600000000"},
      {"month as number", "{{printf \"%d %02d\" .Time.Month .Time.Month}}", "12 12"},
      {"month compares as a number", "{{eq .Time.Month 12}}", "true"},
      {"unix", "{{.Time.Unix}} {{.Time.UnixMilli}} {{.Time.UnixNano}}",
       "1701794100 1701794100600 1701794100600000000"},
      {"utc and string", "{{.Time.UTC.String}}", "2023-12-05 16:35:00.6 +0000 UTC"},
      {"js of a time", "{{js .Time.UTC}}", "2023-12-05 16:35:00.6 +0000 UTC"},
      {"month name method", "{{.Time.Month.String}}", "December"},
  });
}

// The fixture's time is 2023-12-05 16:35:00.6 UTC, a Tuesday.
TEST(Template, TimeArithmetic) {
  // Durations are in nanoseconds: 3723000000000 is 1 hour, 2 minutes and 3 seconds, and moves
  // 16:35:00.6 to 17:37:03.6. AddDate adds years, months and days first and brings the date into
  // range afterwards. December 31 plus two months is February 31, which in 2024 becomes March 2;
  // and -1 -12 -5 leads to December 0 of 2021, which is November 30. Round and Truncate leave the
  // time as it is when the step is zero or negative.
  RunTable({
      {"add a duration constant", "{{.Time.Add 3723000000000}}", "2023-12-05 17:37:03.6 +0000 UTC"},
      {"add a negative duration", "{{.Time.Add -600000000}}", "2023-12-05 16:35:00 +0000 UTC"},
      {"whole floats are integer constants", "{{.Time.Add 1e9}}",
       "2023-12-05 16:35:01.6 +0000 UTC"},
      {"add a computed duration", "{{.Time.Add (.Time.Sub (.Time.Add -5))}}",
       "2023-12-05 16:35:00.600000005 +0000 UTC"},
      {"add from a pipeline", "{{.Time.Sub (.Time.Add -1000) | .Time.Add}}",
       "2023-12-05 16:35:00.600001 +0000 UTC"},
      {"add a date", "{{.Time.AddDate 0 1 26}}", "2024-01-31 16:35:00.6 +0000 UTC"},
      {"dates carry over", "{{(.Time.AddDate 0 0 26).AddDate 0 2 0}}",
       "2024-03-02 16:35:00.6 +0000 UTC"},
      {"months and days below range", "{{.Time.AddDate -1 -12 -5}}",
       "2021-11-30 16:35:00.6 +0000 UTC"},
      {"date from a pipeline", "{{1 | .Time.AddDate 0 0}}", "2023-12-06 16:35:00.6 +0000 UTC"},
      {"year from the time itself", "{{(.Time.AddDate .Time.Year 0 0).Year}}", "4046"},
      {"truncate to the hour", "{{.Time.Truncate 3600000000000}}", "2023-12-05 16:00:00 +0000 UTC"},
      {"round to the hour", "{{.Time.Round 3600000000000}}", "2023-12-05 17:00:00 +0000 UTC"},
      // Weeks count from the zero time, a Monday; not from the Unix epoch, a Thursday.
      {"truncate to the week", "{{.Time.Truncate 604800000000000}}",
       "2023-12-04 00:00:00 +0000 UTC"},
      {"a divisor of half a second", "{{.Time.Truncate 250000000}}",
       "2023-12-05 16:35:00.5 +0000 UTC"},
      {"neither a divisor nor a multiple of a second",
       "{{.Time.Round 700000000}} {{.Time.Round 1500000000}}",
       "2023-12-05 16:35:00.5 +0000 UTC 2023-12-05 16:35:00 +0000 UTC"},
      {"no rounding at zero", "{{.Time.Round 0}} {{.Time.Truncate -1}}",
       "2023-12-05 16:35:00.6 +0000 UTC 2023-12-05 16:35:00.6 +0000 UTC"},
      {"order",
       "{{.Time.Before (.Time.Add 1)}} {{.Time.After (.Time.Add 1)}} {{.Time.Equal .Time.UTC}}",
       "true false true"},
      {"compare",
       "{{.Time.Compare (.Time.Add -1)}} {{.Time.Compare .Time}} {{.Time.Compare (.Time.Add 1)}}",
       "1 0 -1"},
      {"unix forms", "{{.Time.Unix}} {{.Time.UnixMilli}} {{.Time.UnixMicro}} {{.Time.UnixNano}}",
       "1701794100 1701794100600 1701794100600000 1701794100600000000"},
      {"result types",
       "{{printf \"%T %T %T %T %T\" .Time.Unix .Time.Year .Time.UTC .Time.IsZero .Time.Weekday}}",
       "int64 int time.Time bool time.Weekday"},
      {"zero time and daylight saving", "{{.Time.IsZero}} {{.Time.IsDST}}", "false false"},
      {"go syntax", "{{.Time.GoString}}",
       "time.Date(2023, time.December, 5, 16, 35, 0, 600000000, time.UTC)"},
      {"string method", "{{.Time.Add 1 | printf \"%s\"}} {{.Time.Weekday.String}}",
       "2023-12-05 16:35:00.600000001 +0000 UTC Tuesday"},
  });
}

// Subtracting two times gives a duration, an int64 of nanoseconds with its own type. It prints in
// hours, minutes and seconds under %v, but as a bare number under %d and %#v.
TEST(Template, DurationsAndLocations) {
  // 300 years are about 9.47e18 nanoseconds, more than the 9.22e18 an int64 can hold, so the
  // difference stops at the largest duration instead of wrapping to a negative one. Rounding a
  // half goes away from zero in both directions: 1h2m3.5s becomes 1h2m4s, and its negative becomes
  // -1h2m4s. Short durations switch to a smaller unit, so 1500 nanoseconds print as 1.5
  // microseconds.
  RunTable({
      {"difference", "{{.Time.Sub (.Time.Add -3723500000000)}}", "1h2m3.5s"},
      {"short differences",
       "{{(.Time.Add 1500).Sub .Time}} {{.Time.Sub (.Time.Add 1500000)}} {{.Time.Sub .Time}}",
       "1.5\xC2\xB5s -1.5ms 0s"},
      {"differences saturate", "{{.Time.Sub (.Time.AddDate -300 0 0)}}",
       "2562047h47m16.854775807s"},
      {"forms of a duration",
       "{{$d := .Time.Sub (.Time.Add -3723500000000)}}{{printf \"%v %d %T %#v\" $d $d $d $d}}",
       "1h2m3.5s 3723500000000 time.Duration 3723500000000"},
      {"duration methods",
       "{{$d := .Time.Sub (.Time.Add -3723500000000)}}{{$d.Hours}} {{$d.Minutes}} {{$d.Seconds}} "
       "{{$d.Milliseconds}} {{$d.Microseconds}} {{$d.Nanoseconds}}",
       "1.0343055555555556 62.05833333333333 3723.5 3723500 3723500000 3723500000000"},
      {"duration rounding",
       "{{$d := .Time.Sub (.Time.Add -3723500000000)}}{{$d.Round 1000000000}} "
       "{{$d.Truncate 60000000000}} {{(.Time.Sub (.Time.Add 3723500000000)).Round 1000000000}} "
       "{{(.Time.Sub (.Time.Add 1)).Abs}}",
       "1h2m4s 1h2m0s -1h2m4s 1ns"},
      {"the time's location",
       "{{.Time.Location}} {{.Time.Location.String}} {{printf \"%T\" .Time.Location}}",
       "UTC UTC *time.Location"},
      {"in a location", "{{.Time.In .Time.Location}} {{.Time.Location | .Time.In}}",
       "2023-12-05 16:35:00.6 +0000 UTC 2023-12-05 16:35:00.6 +0000 UTC"},
      {"locations compare", "{{eq .Time.Location .Time.UTC.Location}} {{eq .Time.Location nil}}",
       "true false"},
      {"month name",
       "{{.Time.Month}} {{printf \"%d %s %q %#v\" .Time.Month .Time.Month .Time.Month "
       ".Time.Month}}",
       "December 12 December \"December\" 12"},
  });
}

// Some time methods return bytes instead of a string. Such a result prints as a list of numbers
// unless printf is told %s, and it can be handed back to AppendFormat to be extended.
TEST(Template, ByteStringResults) {
  // In the binary form, 0000000edd014834 is 63837390900 seconds, the sum of 62135596800 up to the
  // Unix epoch and 1701794100 after it, and 23c34600 is 600000000 nanoseconds. The text form has
  // 22 bytes, and its first byte is 50, the digit 2. A slice is numbered from zero again, so bytes
  // 2 and 3 of the year come out under the indexes 0 and 1. js escapes the printed list, not the
  // characters: the byte for < gives [60].
  RunTable({
      {"printed as numbers", "{{.Time.AppendFormat nil \"2006\"}}", "[50 48 50 51]"},
      {"appended to",
       "{{printf \"%s\" (.Time.AppendFormat (.Time.AppendFormat nil \"2006\") \"-01\")}}",
       "2023-12"},
      {"json", "{{printf \"%s\" .Time.MarshalJSON}}", "\"2023-12-05T16:35:00.6Z\""},
      {"text", "{{printf \"%s %T\" .Time.MarshalText .Time.MarshalText}}",
       "2023-12-05T16:35:00.6Z []uint8"},
      // Version 1, seconds since January 1 of year 1, nanoseconds, -1 minutes for UTC.
      {"binary", "{{printf \"%x\" .Time.MarshalBinary}} {{printf \"%x\" .Time.GobEncode}}",
       "010000000edd01483423c34600ffff 010000000edd01483423c34600ffff"},
      {"len, index, slice and range",
       "{{len .Time.MarshalText}} {{index .Time.MarshalText 0}} {{printf \"%s\" (slice "
       ".Time.MarshalText 0 4)}} "
       "{{range $i, $b := slice .Time.MarshalText 2 4}}{{$i}}:{{$b}} {{end}}",
       "22 50 2023 0:50 1:51 "},
      {"js of bytes", "{{js (.Time.AppendFormat nil \"<\")}}", "[60]"},
  });
}

// The checks run in a fixed order: the number of arguments comes before the number of results, so
// "{{.Time.Date 1}}" complains about its argument although Date could not be called anyway. A
// conversion error is reported at the argument, while an error raised by the method itself is
// reported at the method, as with a nil location.
TEST(Template, MethodCallErrors) {
  // Shared start of the expected texts; the line, the column and the rest follow in each row.
  const std::string at = "EXEC ERROR: template: topic:";
  // A chain is reported at its second name: .Time.UTC.ISOWeek gives column 7, where .UTC begins,
  // not 2 or 14. Only a constant written in place adapts to the parameter's type. The same number
  // held in a variable or sent through a pipe is already an int and is refused as a time.Duration.
  // The year errors come from 2023 + 8000 = 10023 and 2023 - 2024 = -1, both outside 0 to 9999.
  RunTable({
      {"several results", "{{.Time.Zone}}",
       at + "1:7: executing \"topic\" at <.Time.Zone>: can't call method/function \"Zone\" with 2 "
            "results"},
      {"three results", "{{.Time.Date}}",
       at + "1:7: executing \"topic\" at <.Time.Date>: can't call method/function \"Date\" with 3 "
            "results"},
      {"several results in a chain", "{{.Time.UTC.ISOWeek}}",
       at + "1:7: executing \"topic\" at <.Time.UTC.ISOWeek>: can't call method/function "
            "\"ISOWeek\" with 2 results"},
      {"clock", "{{.Time.Clock}}",
       at + "1:7: executing \"topic\" at <.Time.Clock>: can't call method/function \"Clock\" with "
            "3 results"},
      {"zone bounds", "{{.Time.ZoneBounds}}",
       at + "1:7: executing \"topic\" at <.Time.ZoneBounds>: can't call method/function "
            "\"ZoneBounds\" with 2 results"},
      {"arguments are counted first", "{{.Time.Date 1}}",
       at +
           "1:7: executing \"topic\" at <.Time.Date>: wrong number of args for Date: want 0 got 1"},
      {"too few arguments", "{{.Time.AddDate 1 2}}",
       at + "1:7: executing \"topic\" at <.Time.AddDate>: wrong number of args for AddDate: want 3 "
            "got 2"},
      {"a method as an argument is called", "{{printf \"%v\" .Time.Add}}",
       at + "1:19: executing \"topic\" at <.Time.Add>: wrong number of args for Add: want 1 got 0"},
      {"not an integer", "{{.Time.Add 1.5}}",
       at + "1:12: executing \"topic\" at <1.5>: expected integer; found 1.5"},
      {"a text for an integer", "{{.Time.AddDate 1 \"x\" 0}}",
       at + "1:18: executing \"topic\" at <\"x\">: expected integer; found \"x\""},
      {"only constants convert", "{{.Time.Add .Serial}}",
       at + "1:12: executing \"topic\" at <.Serial>: wrong type for value; expected time.Duration; "
            "got uint32"},
      {"variables keep their type", "{{$d := 5}}{{.Time.Add $d}}",
       at + "1:23: executing \"topic\" at <$d>: wrong type for value; expected time.Duration; got "
            "int"},
      {"pipelines keep their type", "{{3600000000000 | .Time.Add}}",
       at + "1:23: executing \"topic\" at <.Time.Add>: wrong type for value; expected "
            "time.Duration; got int"},
      {"a month is not an int", "{{.Time.AddDate 1 .Time.Month 0}}",
       at + "1:23: executing \"topic\" at <.Time.Month>: wrong type for value; expected int; got "
            "time.Month"},
      {"nil for an int", "{{.Time.AddDate 0 0 nil}}",
       at + "1:20: executing \"topic\" at <nil>: cannot assign nil to int"},
      {"a constant for a time", "{{.Time.Before 5}}",
       at + "1:15: executing \"topic\" at <5>: can't handle 5 for arg of type time.Time"},
      {"nil for a time", "{{.Time.Before nil}}",
       at + "1:15: executing \"topic\" at <nil>: cannot assign nil to time.Time"},
      {"a text for a location", "{{.Time.In \"UTC\"}}",
       at + "1:11: executing \"topic\" at <\"UTC\">: can't handle \"UTC\" for arg of type "
            "*time.Location"},
      {"nil for a location", "{{.Time.In nil}}",
       at + "1:7: executing \"topic\" at <.Time.In>: error calling In: time: missing Location in "
            "call to Time.In"},
      {"a record for a location", "{{.Time.In .Ch}}",
       at + "1:11: executing \"topic\" at <.Ch>: wrong type for value; expected *time.Location; "
            "got *tmpl.Chan"},
      {"an error result", "{{(.Time.AddDate 8000 0 0).MarshalJSON}}",
       at + "1:26: executing \"topic\" at <(.Time.AddDate 8000 0 0).MarshalJSON>: error calling "
            "MarshalJSON: "
            "Time.MarshalJSON: year outside of range [0,9999]"},
      {"an error result of the text form", "{{(.Time.AddDate -2024 0 0).MarshalText}}",
       at + "1:27: executing \"topic\" at <(.Time.AddDate -2024 0 0).MarshalText>: error calling "
            "MarshalText: "
            "Time.MarshalText: year outside of range [0,9999]"},
      {"unexported field of the time", "{{.Time.wall}}",
       at + "1:7: executing \"topic\" at <.Time.wall>: wall is an unexported field of struct type "
            "time.Time"},
      {"unexported field of the location", "{{.Time.Location.name}}",
       at + "1:7: executing \"topic\" at <.Time.Location.name>: name is an unexported field of "
            "struct type *time.Location"},
      {"methods of a reference to a time are out of reach", "{{.Time.UnmarshalJSON}}",
       at + "1:7: executing \"topic\" at <.Time.UnmarshalJSON>: can't evaluate field UnmarshalJSON "
            "in type time.Time"},
      {"field of a method result", "{{.Time.Year.Foo}}",
       at + "1:7: executing \"topic\" at <.Time.Year.Foo>: can't evaluate field Foo in type int"},
      // The error names the node evaluated last: the argument of Sub.
      {"field of a duration", "{{(.Time.Sub .Time).Foo}}",
       at + "1:13: executing \"topic\" at <.Time>: can't evaluate field Foo in type time.Duration"},
  });
}

// and and or return one of their operands, not a boolean, and stop at the operand that decides.
// The short-circuit rows prove this with .Ch.Number, which would fail if it were evaluated,
// because the sample's ch is null.
TEST(Template, Builtins) {
  RunTable({
      {"and returns the first false", "{{and 1 0 2}}", "0"},
      {"and returns the last", "{{and 1 2}}", "2"},
      {"or returns the first true", "{{or 0 \"\" \"x\"}}", "x"},
      {"or returns the last", "{{or 0 \"\"}}", ""},
      {"or short-circuits", "{{or 1 .Ch.Number}}", "1"},
      {"and short-circuits", "{{and 0 .Ch.Number}}", "0"},
      {"not", "{{not 0}} {{not .Name}}", "true false"},
      {"len", "{{len .Values}} {{len .Name}} {{len \"\xC2\xB0\"}}", "2 2 2"},
      {"index of a list", "{{(index .Values 1).Number}}", "2"},
      {"index of a text is a byte", "{{index \"abc\" 1}}", "98"},
      {"slice of a text", "{{slice \"abcdef\" 1 3}} {{slice \"abc\" 1}}", "bc bc"},
      {"slice of a list", "{{len (slice .Values 1)}}", "1"},
      {"print spacing", "{{print 1 2 \"a\" 3 \"b\" \"c\"}}", "1 2a3bc"},
      {"println", "{{println 1 \"a\"}}", "1 a\n"},
      {"printf", "{{printf \"%5.2f|%-4d|%q\" 3.14159 7 \"hi\"}}", " 3.14|7   |\"hi\""},
      {"printf display format", "{{printf \"%0.3f\" (index .Values 0).Value}}", "23.758"},
      {"html", "{{html \"<a href='x'>&\\\"</a>\"}}",
       "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;"},
      {"js", "{{js \"a'b\\\"c\\\\d<e>f&g=h\\x01\"}}",
       "a\\'b\\\"c\\\\d\\u003Ce\\u003Ef\\u0026g\\u003Dh\\u0001"},
      {"js keeps printable non-ASCII",
       "{{js \"\xC2\xB0"
       "C\"}}",
       "\xC2\xB0"
       "C"},
      {"js escapes non-printable non-ASCII",
       "{{js \"a\xC2\xA0"
       "b\xE2\x80\xA8\"}}",
       "a\\u00A0b\\u2028"},
      {"js escapes unassigned and private-use characters", "{{js \"\\u0378\\ue000\\U000E0080\"}}",
       "\\u0378\\uE000\\uE0080"},
      {"js keeps bytes that are not UTF-8", "{{js \"a\\xffb\"}}",
       "a\xff"
       "b"},
      {"js of a number", "{{js .Serial}} {{js (index .Values 0).Value}}", "700002 23.7583"},
      {"js of several values", "{{js 1 2}}", "1 2"},
      {"urlquery", "{{urlquery \"a b&c=d/\xC3\xA9\"}}", "a+b%26c%3Dd%2F%C3%A9"},
      {"html of no value", "{{html .Ch}}", "&lt;nil&gt;"},
  });
}

// eq accepts several operands and is true when the first equals one of the others, so eq 1 2 3 1
// holds. Errors raised by a comparison quote the whole command, as in <lt .Name 1>.
TEST(Template, Comparisons) {
  // Signed and unsigned numbers are compared by value: -3 is less than 700002, though its bits
  // read as unsigned would be far larger. A null reference equals nil, while a time never does.
  // Operand order matters for types that cannot be compared: the record followed by a time is
  // merely unequal, whereas the time followed by the record is an error, as the next test shows.
  RunTable({
      {"unsigned with signed", "{{eq .Serial 700002}}", "true"},
      {"negative", "{{eq .Neg -3}}", "true"},
      {"eq with several", "{{eq 1 2 3 1}} {{eq 1 2 3}}", "true false"},
      {"ne", "{{ne .Name \"T9\"}}", "false"},
      {"lt signed with unsigned", "{{lt .Neg .Serial}} {{lt .Serial .Neg}}", "true false"},
      {"floats", "{{lt 1.5 2.5}} {{lt (index .Values 1).Value 42.0}}", "true true"},
      {"le ge gt", "{{le 2 2}} {{ge 1 2}} {{gt \"b\" \"a\"}}", "true false true"},
      {"absent reference equals nil", "{{eq .Ch nil}} {{eq .Counter nil}}", "true false"},
      {"incomparable kinds", "{{lt .Name 1}}",
       "EXEC ERROR: template: topic:1:2: executing \"topic\" at <lt .Name 1>: error calling lt: "
       "incompatible types for comparison"},
      {"booleans do not order", "{{lt true false}}",
       "EXEC ERROR: template: topic:1:2: executing \"topic\" at <lt true false>: error calling lt: "
       "invalid type for comparison"},
      {"list against number", "{{eq .Values 1}}",
       "EXEC ERROR: template: topic:1:2: executing \"topic\" at <eq .Values 1>: error calling eq: "
       "incompatible types for comparison"},
      {"eq needs two", "{{eq 1}}",
       "EXEC ERROR: template: topic:1:2: executing \"topic\" at <eq 1>: error calling eq: missing "
       "argument for comparison"},
      {"times compare by instant and zone",
       "{{eq .Time .Time}} {{eq .Time .Time.UTC}} {{eq .Time (.Time.Add 1)}}", "true true false"},
      {"records compare field by field",
       "{{eq (index .Values 0) (index .Values 0)}} {{eq (index .Values 0) (index .Values 1)}}",
       "true false"},
      {"values of different types are unequal",
       "{{eq . .Time}} {{eq .Ch .Counter}} {{eq .Time nil}}", "false false false"},
  });
}

TEST(Template, ComparisonErrorsNameValueAndType) {
  Rec rec = Sample();
  // With a null counter the message holds <nil> at this place instead of an address, which would
  // differ from run to run.
  rec.counter = nullptr;
  const std::string at = "template: topic:1:2: executing \"topic\" at ";
  // The list as %v writes it. The messages below use this form where a value follows its type.
  const std::string values =
      "[{1 Temperature \xC2\xB0"
      "C 23.7583} {2 Humidity % 41.5}]";
  // The same list under %s, where the numbers take their error forms because %s does not suit
  // them.
  const std::string values_s =
      "[{%!s(uint8=1) Temperature \xC2\xB0"
      "C %!s(float32=23.7583)} {%!s(uint8=2) Humidity % %!s(float32=41.5)}]";
  // A record is not comparable as soon as it holds a list, so tmpl.Rec fails here although single
  // channels compare field by field. With two operands of one type the message names one value and
  // type; with different types it names both.
  const Row rows[] = {
      {"lists never compare", "{{eq .Values .Values}}",
       at + "<eq .Values .Values>: error calling eq: non-comparable type " + values_s +
           ": []tmpl.Chan"},
      {"nor records that hold one", "{{eq .Time .}}",
       at +
           "<eq .Time .>: error calling eq: non-comparable type {%!s(uint32=700002) T9 2023-12-05 "
           "16:35:00.6 +0000 UTC "
           "%!s(*uint8=<nil>) " +
           values_s +
           " %!s(*tmpl.Chan=<nil>) %!s(int=-3) %!s(float64=1.234567e+06) "
           "%!s(bool=false)}: tmpl.Rec"},
      {"values of different kinds", "{{eq .Ch .Values}}",
       at +
           "<eq .Ch .Values>: error calling eq: non-comparable types %!s(*tmpl.Chan=<nil>): "
           "*tmpl.Chan, "
           "[]tmpl.Chan: " +
           values},
      {"a time against a list", "{{ne .Time .Values}}",
       at +
           "<ne .Time .Values>: error calling ne: non-comparable types 2023-12-05 16:35:00.6 +0000 "
           "UTC: time.Time, "
           "[]tmpl.Chan: " +
           values},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string err;
    // Only the bare message in err is checked, so the returned text with its prefix is dropped.
    Render(row.text, rec, &err);
    EXPECT_EQ(err, row.want);
  }
}

// A failure stops the execution at once, and the message names the template being executed: an
// error inside the defined "d" says executing "d", though its position still belongs to topic.
TEST(Template, ExecutionErrors) {
  const std::string at = "EXEC ERROR: template: topic:";
  // The field is looked up in the type before the reference is followed, so .Ch.Nope reports an
  // unknown field and .Ch.Number a nil pointer. With two channels, index 5 is caught by the range
  // check of index itself, while index 2, equal to the length, gets past it and fails with the
  // other message. Columns restart on each line: in "a\nbc{{.Nope}}" the field is at 2:4.
  // 18446744073709551615 would fit an unsigned 64-bit number, but a bare constant has to fit an
  // int.
  RunTable({
      {"field through an absent reference", "{{.Ch.Number}}",
       at + "1:5: executing \"topic\" at <.Ch.Number>: nil pointer evaluating *tmpl.Chan.Number"},
      {"output before the error stays", "ab{{.Ch.Number}}",
       "ab" + at +
           "1:7: executing \"topic\" at <.Ch.Number>: nil pointer evaluating *tmpl.Chan.Number"},
      {"unknown field", "{{.Nope}}",
       at + "1:2: executing \"topic\" at <.Nope>: can't evaluate field Nope in type tmpl.Rec"},
      {"unknown field through an absent reference", "{{.Ch.Nope}}",
       at + "1:5: executing \"topic\" at <.Ch.Nope>: can't evaluate field Nope in type *tmpl.Chan"},
      {"field of a number", "{{.Counter.X}}",
       at + "1:10: executing \"topic\" at <.Counter.X>: can't evaluate field X in type *uint8"},
      {"index out of range", "x{{index .Values 5}}",
       "x" + at +
           "1:3: executing \"topic\" at <index .Values 5>: error calling index: index out of "
           "range: 5"},
      {"index at the length", "{{index .Values 2}}",
       at + "1:2: executing \"topic\" at <index .Values 2>: error calling index: reflect: slice "
            "index out of range"},
      {"index with a text", "{{index .Values \"a\"}}",
       at + "1:2: executing \"topic\" at <index .Values \"a\">: error calling index: cannot index "
            "slice/array with type string"},
      {"slice bounds", "{{slice .Name 2 1}}",
       at + "1:2: executing \"topic\" at <slice .Name 2 1>: error calling slice: invalid slice "
            "index: 2 > 1"},
      {"len of a number", "{{len 3}}",
       at + "1:2: executing \"topic\" at <len 3>: error calling len: len of type int"},
      {"undefined template", "{{template \"nope\"}}",
       at + "1:11: executing \"topic\" at <{{template \"nope\"}}>: template \"nope\" not defined"},
      {"field with arguments", "{{.Name 1}}",
       at + "1:2: executing \"topic\" at <.Name>: Name has arguments but cannot be invoked as "
            "function"},
      {"method without its argument", "{{.Time.Format}}",
       at + "1:7: executing \"topic\" at <.Time.Format>: wrong number of args for Format: want 1 "
            "got 0"},
      {"method argument of the wrong kind", "{{.Time.Format 1}}",
       at + "1:15: executing \"topic\" at <1>: expected string; found 1"},
      {"printf format of the wrong type", "{{printf .Serial}}",
       at + "1:9: executing \"topic\" at <.Serial>: wrong type for value; expected string; got "
            "uint32"},
      {"function arity", "{{not 1 2}}",
       at + "1:2: executing \"topic\" at <not>: wrong number of args for not: want 1 got 2"},
      {"variadic arity", "{{printf}}",
       at + "1:2: executing \"topic\" at <printf>: wrong number of args for printf: want at least "
            "1 got 0"},
      {"nil command", "{{nil}}", at + "1:2: executing \"topic\" at <nil>: nil is not a command"},
      {"arguments to a constant", "{{1 2}}",
       at + "1:2: executing \"topic\" at <1>: can't give argument to non-function 1"},
      {"range over a text", "{{range .Name}}{{end}}",
       at + "1:8: executing \"topic\" at <.Name>: range can't iterate over T9"},
      {"error inside a defined template", "{{define \"d\"}}{{.Nope}}{{end}}{{template \"d\" .}}",
       at + "1:16: executing \"d\" at <.Nope>: can't evaluate field Nope in type tmpl.Rec"},
      {"error on a later line", "a\nbc{{.Nope}}",
       "a\nbc" + at +
           "2:4: executing \"topic\" at <.Nope>: can't evaluate field Nope in type tmpl.Rec"},
      {"integer overflow", "{{18446744073709551615}}",
       at + "1:2: executing \"topic\" at <18446744073709551615>: 18446744073709551615 overflows "
            "int"},
  });
}

// "r" calls itself with no condition to end it, so without a bound the recursion would use up the
// stack.
TEST(Template, RecursionIsBounded) {
  std::string err;
  Render("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", Sample(), &err);
  // Only a part of the message is compared; its position and quoted call do not matter here.
  EXPECT_NE(err.find("exceeded maximum template depth (1000)"), std::string::npos) << err;
}

// Nested source text makes the parser recurse, so depth has to be limited while parsing, before
// anything is executed. The test pins 900 levels as accepted and 5000 as refused, which leaves the
// exact limit open between them.
TEST(Template, DeepNestingIsBounded) {
  const Rec rec = Sample();
  std::string parens;
  for (int i = 0; i < 900; ++i) parens += "(";
  parens += "1";
  for (int i = 0; i < 900; ++i) parens += ")";
  // The 900 pairs of parentheses change nothing about the value: print still receives the constant
  // 1.
  EXPECT_EQ(Render("{{print " + parens + "}}", rec), "1");
  std::string err;
  Render("{{print " + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}", rec, &err);
  // A parse error gives the line but no column, unlike the execution errors.
  EXPECT_EQ(err, "template: topic:1: max expression depth exceeded");
  std::string ifs;
  // Blocks count towards the depth as well as parentheses. None of these ifs is closed, yet the
  // message is about depth, since the limit is reached before the end of the text.
  for (int i = 0; i < 5000; ++i) ifs += "{{if 1}}";
  Render(ifs, rec, &err);
  EXPECT_EQ(err, "template: topic:1: max expression depth exceeded");
}

// These texts fail in Parse, so nothing is executed and no output comes before the message.
TEST(Template, ParseErrors) {
  // Only a line number follows this prefix; parse errors carry no column.
  const std::string p = "PARSE ERROR: template: topic:";
  RunTable({
      {"unclosed action", "{{.Name", p + "1: unclosed action"},
      {"unclosed action over lines", "{{.Name\n\n", p + "3: unclosed action started at topic:1"},
      {"missing end", "{{if .Flag}}x", p + "1: unexpected EOF"},
      {"stray end", "{{end}}", p + "1: unexpected {{end}}"},
      {"stray else", "a\n{{else}}", p + "2: unexpected {{else}}"},
      {"unknown function", "{{nope 1}}", p + "1: function \"nope\" not defined"},
      {"undefined variable", "{{$x}}", p + "1: undefined variable \"$x\""},
      {"variable out of scope", "{{with $x := 1}}{{end}}{{$x}}",
       p + "1: undefined variable \"$x\""},
      {"break outside range", "{{break}}", p + "1: {{break}} outside {{range}}"},
      {"continue outside range", "{{continue}}", p + "1: {{continue}} outside {{range}}"},
      {"constant in a pipeline", "a\n{{.Name | 3}}",
       p + "2: non executable command in pipeline stage 2"},
      {"comment with an action", "{{/* x */ .Name}}",
       p + "1: comment ends before closing delimiter"},
      {"unclosed comment", "{{/* x", p + "1: unclosed comment"},
      {"unterminated string", "{{\"abc}}", p + "1: unterminated quoted string"},
      {"unterminated raw string", "{{`abc}}", p + "1: unterminated raw quoted string"},
      {"stray right paren", "{{)}}", p + "1: unexpected \")\" in command"},
      {"unclosed paren", "{{(1}}", p + "1: unclosed left paren"},
      {"bad character", "{{.Name}", p + "1: bad character U+007D '}'"},
      {"bad number", "{{3k}}", p + "1: bad number syntax: \"3k\""},
      {"redefinition", "{{define \"x\"}}a{{end}}{{define \"x\"}}b{{end}}",
       p + "1: template: multiple definition of template \"x\""},
      {"too many range variables", "{{range $a, $b, $c := .Values}}{{end}}",
       p + "1: too many declarations in range"},
      {"empty action", "{{}}", p + "1: missing value for command"},
      {"bad escape", "{{\"\\q\"}}", p + "1: invalid syntax"},
      {"unexpected token", "{{if}}{{end}}", p + "1: missing value for if"},
      {"colon without equals", "{{$x := 1}}{{$x : 1}}", p + "1: expected :="},
      {"dot after a constant", "{{1.Foo}}", p + "1: bad number syntax: \"1.F\""},
      {"unexpected in operand", "{{.Name,}}", p + "1: unexpected \",\" in operand"},
  });
}

// Builds a JSON-like text from loops and conditions. The comma comes from {{if $i}}: index 0
// counts as false, so the first channel has none before it and each later one does.
TEST(Template, DefaultsOfTheRecord) {
  // A value template of the default's shape written with js, over a record of the same shape:
  // js is the language's JavaScript escaping, apostrophe included.
  const std::string value =
      "{\"serial\":{{js .Serial}},\"name\":\"{{js .Name}}\",\"time\":\""
      "{{ .Time.Format \"2006-01-02T15:04:05.999999999Z07:00\" }}"
      "\",\"values\":[{{range $i,$v := .Values}}{{if $i}},{{end}}{\"channel\":{{js "
      "$v.Number}},\"name\":\""
      "{{js $v.Name}}\",\"unit\":\"{{js $v.Unit}}\",\"value\":{{js $v.Value}}}{{end}}]}";
  Rec rec = Sample();
  // The apostrophe becomes \' in the output, which is valid in a JavaScript string but is not a
  // JSON escape.
  rec.name = "T'9";
  EXPECT_EQ(Render(value, rec),
            "{\"serial\":700002,\"name\":\"T\\'9\",\"time\":\"2023-12-05T16:35:00.6Z\",\"values\":["
            "{\"channel\":1,\"name\":\"Temperature\",\"unit\":\"\xC2\xB0"
            "C\",\"value\":23.7583},"
            "{\"channel\":2,\"name\":\"Humidity\",\"unit\":\"%\",\"value\":41.5}]}");
  // With no channels the loop body never runs, and the brackets written around it remain as an
  // empty list.
  rec.values.clear();
  EXPECT_EQ(
      Render(value, rec),
      "{\"serial\":700002,\"name\":\"T\\'9\",\"time\":\"2023-12-05T16:35:00.6Z\",\"values\":[]}");
}

// A program's function: its argument and the text the escapers would see, in brackets.
void Bracket(std::string& out, const Value& arg, std::string_view text) {
  // Valid is asked first, so that a Value without content takes the plain bracket. The s: mark
  // shows that the function can still tell a text from a number even though both arrive printed in
  // text: T9 gives [s:T9] and 700002 gives [700002].
  out.append(arg.Valid() && arg.kind() == Kind::kString ? "[s:" : "[");
  out.append(text);
  out.push_back(']');
}
// Registered below under the name js. It copies the text without escaping and adds a mark, so the
// output tells which of the two functions ran.
void Shout(std::string& out, const Value&, std::string_view text) {
  out.append(text);
  out.push_back('!');
}

TEST(Template, ProgramFunctions) {
  // Parse receives a span, which does not own its entries. The array lives to the end of the test
  // and so outlasts each template parsed with it.
  const Func funcs[] = {{"bracket", &Bracket}, {"js", &Shout}};
  const Rec rec = Sample();
  // Like Render, but with a table of functions and the name "value", which is why the messages
  // below say value instead of topic.
  auto render = [&](std::string_view text, std::span<const Func> table) {
    auto t = Template::Parse("value", text, table);
    if (!t.ok()) return "PARSE ERROR: " + t.error().Text();
    std::string out;
    auto st = t->Execute(out, ValueOf(rec));
    // Both returns have to be std::string, or the lambda's return type could not be deduced.
    return st.IsOk() ? out : out + "EXEC ERROR: " + st.Text();
  };
  // A program function takes exactly one argument, counted like those of a builtin, and a piped
  // value counts as that argument. Its output can in turn be an argument: (bracket 1.5) hands
  // "[1.5]" to printf.
  const Row rows[] = {
      {"action of its own", "{{bracket .Name}}", "[s:T9]"},
      {"number in its print form", "{{bracket .Serial}}/{{bracket .Ch}}", "[700002]/[<nil>]"},
      {"in a pipeline", "{{.Name | bracket}}", "[s:T9]"},
      {"result as an argument", "{{printf \"%s.\" (bracket 1.5)}}", "[1.5]."},
      {"in a range", "{{range .Values}}{{bracket .Value}}{{end}}", "[23.7583][41.5]"},
      {"shadows a builtin of the same name", "{{js \"a'b\"}}", "a'b!"},
      {"one argument only", "x{{bracket 1 2}}",
       "xEXEC ERROR: template: value:1:3: executing \"value\" at <bracket>: wrong number of args "
       "for bracket: want 1 got 2"},
      {"no argument", "{{bracket}}",
       "EXEC ERROR: template: value:1:2: executing \"value\" at <bracket>: wrong number of args "
       "for bracket: want 1 got 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(render(row.text, funcs), row.want);
  }
  // Without the table the function is unknown, and the builtins are what they always were.
  EXPECT_EQ(render("{{bracket .Name}}", {}),
            "PARSE ERROR: template: value:1: function \"bracket\" not defined");
  // The builtin js is back when the table is empty, so a program function replaces it only for
  // templates parsed with that table.
  EXPECT_EQ(render("{{js \"a'b\"}}", {}), "a\\'b");
}

// Executing must leave the parsed template as it was, so the second and third runs have to give
// the same text as the first.
TEST(Template, ExecutesConcurrentlyAndRepeatedly) {
  auto t = Template::Parse("value", "{{range .Values}}{{.Name}}={{.Value}};{{end}}");
  // An ASSERT, not an EXPECT, since t is dereferenced below and holds no template after a failed
  // parse.
  ASSERT_TRUE(t.ok());
  const Rec rec = Sample();
  std::string out;
  for (int i = 0; i < 3; ++i) {
    // Cleared before each run, so that the comparison sees the text of one run only.
    out.clear();
    ASSERT_TRUE(t->Execute(out, ValueOf(rec)).IsOk());
    EXPECT_EQ(out, "Temperature=23.7583;Humidity=41.5;");
  }
}

// Four threads execute one template over one record with no lock, each with an output string of
// its own. This relies on Execute changing neither the template nor the record.
TEST(Template, SharedByThreads) {
  auto t = Template::Parse(
      "value",
      "{{range $i, $v := .Values}}{{$i}}{{js $v.Name}}{{printf \"%.2f\" $v.Value}}{{end}}");
  ASSERT_TRUE(t.ok());
  const Rec rec = Sample();
  // Sized before the first thread starts: each thread keeps a reference to its element, which a
  // later resize would leave dangling.
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (auto& out : outs) {
    // t and rec are captured by reference and stay valid because the threads are joined before the
    // test returns.
    threads.emplace_back([&t, &rec, &out] {
      std::string buf;
      for (int i = 0; i < 200; ++i) {
        buf.clear();
        // A failed run ends the thread with its output still empty, and the comparison after the
        // joins then reports it.
        if (!t->Execute(buf, ValueOf(rec)).IsOk()) return;
      }
      // Stored once, after the last of the 200 runs, so the shared vector is not touched during
      // the loop.
      out = buf;
    });
  }
  // Joining comes before reading outs; without it the main thread would race with the writers.
  for (auto& th : threads) th.join();
  // The 1 after 23.76 is the index of the second channel, since the template writes nothing
  // between entries.
  for (const auto& out : outs) EXPECT_EQ(out, "0Temperature23.761Humidity41.50");
}

// Memory can grow without output: assigning to a variable prints nothing, so the output limit has
// to cover the byte strings that methods build as well.
TEST(Template, LimitsBoundGrowingByteStrings) {
  // $b starts as one byte and gains the ten bytes of a date on each pass, so it holds 1001 bytes
  // after 100 passes, far short of the 100000000 asked for. $.Time is needed because dot is the
  // loop number inside the range.
  auto t = Template::Parse("topic",
                           "{{$b := .Time.AppendFormat nil \"x\"}}{{range 100000000}}"
                           "{{$b = $.Time.AppendFormat $b \"2006-01-02\"}}{{end}}");
  ASSERT_TRUE(t.ok());
  std::string out;
  ExecLimits limits;
  limits.max_output = 1000;
  // The temporary record lives until the end of this whole expression, and so throughout the call
  // that reads it through a pointer.
  EXPECT_EQ(t->Execute(out, ValueOf(Sample()), limits).Text(),
            "template: topic: output size limit exceeded");
}

// A short text can ask for a huge amount of work, so output and steps are limited separately. Each
// part of the test sets one limit low enough to be the one that stops the loop.
TEST(Template, LimitsBoundHostileTemplates) {
  auto t = Template::Parse("topic", "{{range 100000000}}x{{end}}");
  ASSERT_TRUE(t.ok());
  std::string out;
  ExecLimits limits;
  // Each pass writes a single x, so this is reached after about a thousand of the 100000000
  // passes.
  limits.max_output = 1000;
  auto st = t->Execute(out, ValueOf(Sample()), limits);
  // A limit error names the template but gives no line or column.
  EXPECT_EQ(st.Text(), "template: topic: output size limit exceeded");
  // Raised to the largest value, so that output no longer stops the loop and the step limit is
  // what ends it.
  limits.max_output = SIZE_MAX;
  limits.max_steps = 10000;
  // Drops what the first run wrote, so the second starts from an empty output.
  out.clear();
  st = t->Execute(out, ValueOf(Sample()), limits);
  EXPECT_EQ(st.Text(), "template: topic: execution step limit exceeded");
}

}  // namespace
}  // namespace tmpl
