// Rendering speed of the message templates and of the JSON form of the measurement record, and
// the heap allocations of each render once the output buffers are warm (counted by replacing
// the global allocation functions of this program).
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_BENCH=ON
//   cmake --build build-bench --target tmpl_bench && build-bench/bench/tmpl_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "record/default_templates.hpp"
#include "record/measurement.hpp"
#include "record/render.hpp"
#include "record/template_funcs.hpp"

namespace {

// Counts calls of operator new for the whole program, the benchmark library's included, so only
// the difference between two readings means something.
std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

// Array allocations arrive here through operator new[] and so are counted once. The counter
// carries no other data between threads, so relaxed order is enough.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// Memory from the replaced operator new comes from malloc, so each replaced form of delete, sized
// or not, must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// `channels` must not exceed 4, the length of both tables; the benchmarks pass 1 and 4.
record::jsonMeas Record(int channels) {
  static const char* const kNames[] = {"Temperature", "Humidity", "Pressure", "Dew point"};
  // The degree sign and the C are separate literals because a hex escape takes in every hex digit
  // that follows, and C is one.
  static const char* const kUnits[] = {
      "\xC2\xB0"
      "C",
      "%", "hPa",
      "\xC2\xB0"
      "C"};
  record::jsonMeas m;
  m.Serial = 700002;
  m.Name = "T9";
  m.Time = tmpl::TimeLocal(1703246746, 300000000);
  m.Counter = 5;
  m.Flags = "0001 (ConversionActive)";
  for (int i = 0; i < channels; ++i) {
    // Channel numbers start at 1 while the tables start at 0. The values differ per channel: the
    // fourth (i = 3) gets 23.7583 + 3 * 11.125 = 57.1333.
    m.Values.push_back(record::jsonValue{static_cast<std::uint8_t>(i + 1), kNames[i], "", kUnits[i],
                                         23.7583f + static_cast<float>(i) * 11.125f, "%0.3f"});
  }
  return m;
}

// `render` runs once untimed and then once per iteration, so it must leave its buffers fit for
// reuse.
template <typename F>
void Measure(benchmark::State& state, F&& render) {
  render();  // warm the buffers
  // Read after the warm-up, so that the first growth of the buffers is not counted.
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) render();
  // kAvgIterations divides the difference by the iterations: 3000 allocations in 1000 iterations
  // show as 3.
  state.counters["allocs/render"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

// Parsing the template and wrapping the record happen before Measure, so only Execute is timed and
// counted.
void BM_ValueTemplate(benchmark::State& state) {
  const record::jsonMeas m = Record(static_cast<int>(state.range(0)));
  const auto t = record::ParseMessageTemplate("value", record::kDefaultValueTemplate);
  const tmpl::Value data = record::MeasValue(m);
  std::string out;
  Measure(state, [&] {
    out.clear();
    auto err = t->Execute(out, data);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_ValueTemplate)->Arg(1)->Arg(4);

// Covers topic and value together, with both strings reused from one render to the next.
void BM_RenderMessage(benchmark::State& state) {
  const record::jsonMeas m = Record(static_cast<int>(state.range(0)));
  const auto t =
      record::MessageTemplates::Parse(record::kDefaultTopicTemplate, record::kDefaultValueTemplate);
  std::string topic;
  std::string payload;
  Measure(state, [&] {
    auto err = record::renderMessage(*t, m, record::ValueAsJson::kNo, topic, payload);
    benchmark::DoNotOptimize(payload.data());
  });
}
BENCHMARK(BM_RenderMessage)->Arg(1)->Arg(4);

// Writes the record without any template, which gives a figure to compare the template renders
// with.
void BM_Json(benchmark::State& state) {
  const record::jsonMeas m = Record(static_cast<int>(state.range(0)));
  std::string out;
  Measure(state, [&] {
    out.clear();
    record::AppendMeasJson(out, m);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_Json)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
