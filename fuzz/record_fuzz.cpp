// Reads the input as a record file of the template tool, which takes whatever file it is given.
// A record that is read is used as the tool uses it: rendered through the default templates and
// written in its JSON form, which must read back whenever every value is a number and the time
// has a four-digit year; the default value template's output must be JSON.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "record/default_templates.hpp"
#include "record/measurement.hpp"
#include "record/record_reader.hpp"
#include "record/template_funcs.hpp"
#include "tmpl/template.hpp"

namespace {

struct Templates {
  tmpl::Template topic;
  tmpl::Template value;
};

const Templates& Defaults() {
  static const Templates t{*record::ParseMessageTemplate("topic", record::kDefaultTopicTemplate),
                           *record::ParseMessageTemplate("value", record::kDefaultValueTemplate)};
  return t;
}

// Whether the time of a record's JSON form starts with a year of four digits.
bool HasFourDigitYear(std::string_view json) {
  constexpr std::string_view kKey = R"("time":")";
  const std::size_t at = json.find(kKey);
  if (at == std::string_view::npos) return false;
  const std::string_view t = json.substr(at + kKey.size());
  if (t.size() < 5 || t[4] != '-') return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = record::ReadRecordJson(text);
  if (!r.ok()) {
    if (!r.error().Text().starts_with("record: ")) std::abort();
    return 0;
  }
  record::jsonMeas& m = r->meas;
  if (r->ch) {
    if (*r->ch >= m.Values.size()) std::abort();
    m.Ch = &m.Values[*r->ch];
  }
  tmpl::ExecLimits limits;
  limits.max_output = 1 << 20;
  limits.max_steps = 100000;
  std::string out;
  (void)Defaults().topic.Execute(out, record::MeasValue(m), limits);
  out.clear();
  // The default value is JSON for every record, whatever its texts and values.
  if (Defaults().value.Execute(out, record::MeasValue(m), limits).IsOk() &&
      !nlohmann::json::accept(out)) {
    std::abort();
  }

  // NaN and the infinities are written as null, which reads back as no number.
  m.Ch = nullptr;
  std::string json;
  record::AppendMeasJson(json, m);
  bool finite = true;
  for (const record::jsonValue& v : m.Values) finite = finite && std::isfinite(v.Value);
  // RFC 3339 has four-digit years only. A time at the very end of year 9999 (or the start of
  // year 0) read in one zone may fall into year 10000 (or -1) in the zone it is written in; the
  // reader refuses that form, as it refuses every time outside RFC 3339.
  if (finite && HasFourDigitYear(json) && !record::ReadRecordJson(json).ok()) std::abort();
  return 0;
}
