// JSON-lines throughput from a child through JsonlProcess events, and the cost of one
// spawn + shutdown cycle.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "platform/process.hpp"
#include "support/engine_process.hpp"

namespace {

using namespace std::chrono_literals;
using tavik::JsonlProcess;
using tavik::ProcessEvent;
using tavik::ProcessSpec;

constexpr long kLines = 50000;

// CPU seconds used so far by every thread of this process and its reaped children: a figure
// that a loaded machine does not distort the way wall time is.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u {};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

void BM_JsonlThroughput(benchmark::State& state) {
  ProcessSpec spec(tavik::test::fixture_binary("child_jsonl_flood"));
  spec.arguments = {std::to_string(kLines)};
  int64_t bytes = 0;
  int64_t lines = 0;
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    auto p = JsonlProcess::spawn(spec);
    if (!p) {
      state.SkipWithError(p.error().display().c_str());
      return;
    }
    long seen = 0;
    for (;;) {
      auto e = p->recv_timeout(10s);
      if (!e) break;
      if (e->kind == ProcessEvent::Kind::Json) {
        ++seen;
        // Count what the child wrote: the serialized line is what a consumer pays for.
        if (seen == 1) bytes += static_cast<int64_t>(tavik::to_compact(e->value).size() + 1) * kLines;
      } else if (e->kind == ProcessEvent::Kind::Exited) {
        break;
      }
    }
    if (seen != kLines) {
      state.SkipWithError("lines lost");
      return;
    }
    lines += seen;
  }
  const double cpu = cpu_seconds() - cpu_before;
  // Megabytes per CPU second over all threads (reader, consumer, waiter) and the child.
  if (cpu > 0) state.counters["MB_per_cpu_s"] = static_cast<double>(bytes) / 1e6 / cpu;
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_JsonlThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_SpawnShutdown(benchmark::State& state) {
  ProcessSpec spec("/bin/cat");
  for (auto _ : state) {
    auto p = JsonlProcess::spawn(spec);
    if (!p) {
      state.SkipWithError(p.error().display().c_str());
      return;
    }
    p->shutdown(0ms);
  }
}
BENCHMARK(BM_SpawnShutdown)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
