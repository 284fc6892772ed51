// The subscribe command formats every message it prints: this measures the cost per message of
// a typical measurement payload in each output form, reusing one output buffer as the command
// does.
#include <benchmark/benchmark.h>

#include <string>

#include "support/json_format.hpp"

namespace {

const std::string kPayload =
    R"({"serial":700002,"name":"T9","time":"2023-12-22T13:05:46.3+01:00","values":[)"
    R"({"channel":1,"name":"Temperature","unit":"\u00b0C","value":23.7583},)"
    R"({"channel":2,"name":"Humidity","unit":"%","value":45.25}]})";

void BM_FormatJson(benchmark::State& state) {
  const bool pretty = state.range(0) != 0;
  const bool color = state.range(1) != 0;
  std::string out;
  for (auto _ : state) {
    out.clear();
    support::AppendFormattedJson(out, kPayload, pretty, color);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPayload.size()));
}
BENCHMARK(BM_FormatJson)->ArgNames({"pretty", "color"})->Args({1, 0})->Args({0, 1})->Args({1, 1});

}  // namespace
