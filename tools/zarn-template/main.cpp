// zarn-template: renders the message templates of zarn-mqtt over a measurement record, so that
// templates can be tried before they are deployed.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "record/default_templates.hpp"
#include "record/measurement.hpp"
#include "record/record_reader.hpp"
#include "record/template_funcs.hpp"
#include "tmpl/template.hpp"
#include "tmpl/time.hpp"

namespace {

// Goes to standard output for --help, but to standard error after a usage error, which keeps the
// normal output free of it.
constexpr std::string_view kUsage =
    "usage: zarn-template [--record FILE] [--topic-template TEXT] [--value-template TEXT] "
    "[--json]\n"
    "\n"
    "Renders the message templates of zarn-mqtt over a measurement record.\n"
    "\n"
    "  --record FILE          the record in its JSON form (\"-\" for standard input); without it, "
    "an\n"
    "                         example record (sensor 700002, T9, one temperature channel, now)\n"
    "  --topic-template TEXT  the topic template\n"
    "  --value-template TEXT  the value template\n"
    "  --json                 write the JSON form of the record (of the channel \"ch\") as the "
    "value\n"
    "\n"
    "Without a template and without --json, both default templates are rendered. With two\n"
    "outputs, the topic comes first, then a line break, then the value.\n";

// An unset option differs from an empty one: "--topic-template=" stores an empty string and counts
// as given, so the default templates are not used.
struct Options {
  std::optional<std::string> record;
  std::optional<std::string> topic;
  std::optional<std::string> value;
  bool json = false;
};

// Parses the command line; prints usage and returns the exit status when the program must end.
std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
  // Arguments are taken left to right; a repeated option overwrites the earlier one, and --help
  // ends the run as soon as it is reached.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--json") {
      o.json = true;
      continue;
    }
    std::string_view name = a;
    std::optional<std::string> val;
    // Splits "--record=a.json" at the first '=', so a template text may itself contain '='. Since
    // --json is compared whole above, "--json=x" ends up as an unknown argument.
    if (const auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      val = std::string(a.substr(eq + 1));
    }
    // Points at the field to fill, so that all three options share the code below for fetching the
    // value.
    std::optional<std::string>* dst = nullptr;
    if (name == "--record") {
      dst = &o.record;
    } else if (name == "--topic-template") {
      dst = &o.topic;
    } else if (name == "--value-template") {
      dst = &o.value;
    } else {
      std::cerr << "zarn-template: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
    if (!val) {
      if (i + 1 >= argc) {
        std::cerr << "zarn-template: " << name << " needs a value\n" << kUsage;
        return 2;
      }
      // Takes the next argument as it is, even one that starts with "--".
      val = argv[++i];
    }
    *dst = std::move(*val);
  }
  return std::nullopt;
}

record::RecordFile Example() {
  record::RecordFile rf;
  record::jsonMeas& m = rf.meas;
  m.Serial = 700002;
  m.Name = "T9";
  m.Time = tmpl::TimeNow();
  m.Counter = 5;
  m.Flags = "0001 (ConversionActive)";
  // The degree sign is written as its UTF-8 bytes in a literal of its own: a 'C' directly after
  // \xB0 would be read as another hex digit.
  m.Values.push_back(record::jsonValue{1, "Temperature", "",
                                       "\xC2\xB0"
                                       "C",
                                       23.7583f, "%0.3f"});
  return rf;
}

bool ReadAll(const std::string& path, std::string& out) {
  if (path == "-") {
    // Stream buffer iterators copy every character, whereas formatted input would skip white
    // space.
    out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return !std::cin.bad();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes `s` to standard output and flushes it. When that fails (a full disk, a closed
// output), says why on standard error and returns false: an exit status alone leaves a user
// guessing.
bool Write(const std::string& s) {
  const bool written = std::fwrite(s.data(), 1, s.size(), stdout) == s.size();
  // The flush comes first in the condition, so it happens even after a short write. It also
  // matters for the result, because buffered data may fail only when it is flushed.
  if (std::fflush(stdout) == 0 && written) return true;
  // Saved at once, since the output to std::cerr may change errno.
  const int err = errno;
  std::cerr << "zarn-template: writing standard output: " << std::strerror(err) << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Status 2 means a usage error; failures further down, from parsing a template to writing the
  // output, return 1.
  if (auto status = ParseArgs(argc, argv, o)) return *status;
  // --json alone therefore brings no default topic: only the JSON is written.
  if (!o.topic && !o.value && !o.json) {
    o.topic = std::string(record::kDefaultTopicTemplate);
    o.value = std::string(record::kDefaultValueTemplate);
  }

  // Parse errors stop everything before any output.
  std::optional<tmpl::Template> topic;
  std::optional<tmpl::Template> value;
  if (o.topic) {
    auto t = record::ParseMessageTemplate("topic", *o.topic);
    if (!t.ok()) {
      std::cerr << t.error().Text() << "\n";
      return 1;
    }
    topic.emplace(std::move(*t));
  }
  // Parsed even when --json will take the value's place, so a broken value template still ends the
  // run.
  if (o.value) {
    auto t = record::ParseMessageTemplate("value", *o.value);
    if (!t.ok()) {
      std::cerr << t.error().Text() << "\n";
      return 1;
    }
    value.emplace(std::move(*t));
  }

  record::RecordFile rf;
  if (o.record) {
    std::string text;
    if (!ReadAll(*o.record, text)) {
      std::cerr << "zarn-template: cannot read " << *o.record << "\n";
      return 1;
    }
    auto r = record::ReadRecordJson(text);
    if (!r.ok()) {
      std::cerr << r.error().Text() << "\n";
      return 1;
    }
    rf = std::move(*r);
  } else {
    rf = Example();
  }
  record::jsonMeas& m = rf.meas;
  // Points into the vector inside rf, so it is set only after rf has its final contents and before
  // the template data are built. Values must not grow from here on.
  if (rf.ch) m.Ch = &m.Values[*rf.ch];
  const tmpl::Value data = record::MeasValue(m);

  // Output is collected here and written in one go at the end, or by render when a template fails.
  std::string out;
  bool first = true;
  auto render = [&](const tmpl::Template& t) {
    // The line break goes before every output except the first, so a single output gets no extra
    // line break at its end.
    if (!first) out.push_back('\n');
    first = false;
    // What was rendered up to the error stays in out: if the value template fails, the user still
    // sees the whole topic and the start of the value.
    if (auto err = t.Execute(out, data); !err.IsOk()) {
      (void)Write(out);  // a failed write is reported there; the template's error follows
      std::cerr << err.Text() << "\n";
      return false;
    }
    return true;
  };
  if (topic && !render(*topic)) return 1;
  // --json wins over a value template. This branch does not go through render, so it adds the
  // separating line break itself.
  if (o.json) {
    if (!first) out.push_back('\n');
    // With a channel selected only that channel's JSON is written, otherwise the whole record's.
    if (m.Ch != nullptr) {
      record::AppendValueJson(out, *m.Ch);
    } else {
      record::AppendMeasJson(out, m);
    }
  } else if (value && !render(*value)) {
    return 1;
  }
  return Write(out) ? 0 : 1;
}
