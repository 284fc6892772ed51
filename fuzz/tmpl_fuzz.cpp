// Parses the input as a message template and executes it over a fixed two-channel record, once
// in whole-record mode and once in per-channel mode. Execution is bounded in output and steps,
// as a hostile template could otherwise loop for as long as it likes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "record/measurement.hpp"
#include "tmpl/template.hpp"

namespace {

record::jsonMeas MakeRecord() {
  record::jsonMeas m;
  m.Serial = 700002;
  m.Name = "T'9<&>\xff";
  m.Time = tmpl::Time{1703246746, 300000000, 3600, "CET"};
  m.Counter = 5;
  m.Flags = "0001 (ConversionActive)";
  m.Values.push_back(record::jsonValue{1, "Temperature", "T",
                                       "\xC2\xB0"
                                       "C",
                                       23.7583f, "%0.3f"});
  m.Values.push_back(record::jsonValue{2, "Humidity", "", "%", -1e-7f, "%0.2e"});
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static record::jsonMeas meas = MakeRecord();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = tmpl::Template::Parse("value", text);
  if (!t.ok()) return 0;
  tmpl::ExecLimits limits;
  limits.max_output = 1 << 20;
  limits.max_steps = 100000;
  std::string out;
  meas.Ch = nullptr;
  (void)t->Execute(out, record::MeasValue(meas), limits);
  out.clear();
  meas.Ch = &meas.Values[1];
  (void)t->Execute(out, record::MeasValue(meas), limits);
  return 0;
}
