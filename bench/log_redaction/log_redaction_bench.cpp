// MB/s of redact_log_text on an ordinary log and on the adversarial one-line text, at 64 KiB,
// 256 KiB and 1 MiB, so that growth with the input size shows.
#include <benchmark/benchmark.h>

#include "corpus.h"
#include "corvane/log_redaction/redact.h"

namespace {

void run(benchmark::State& state, const std::string& text) {
  // The first call compiles the patterns; keep that out of the figures.
  benchmark::DoNotOptimize(corvane::log_redaction::redact_log_text("warm up"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::log_redaction::redact_log_text(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_OrdinaryLog(benchmark::State& state) {
  run(state, corvane::log_redaction::testing::ordinary_log(static_cast<size_t>(state.range(0))));
}

void BM_AdversarialLine(benchmark::State& state) {
  run(state,
      corvane::log_redaction::testing::adversarial_line(static_cast<size_t>(state.range(0))));
}

BENCHMARK(BM_OrdinaryLog)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdversarialLine)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
