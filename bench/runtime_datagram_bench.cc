// Encoding one metric datagram.
#include <benchmark/benchmark.h>

#include "runtime/datagram.h"

// The request is built once before the loop, so only toBytes is timed; each iteration counts as
// one item processed.
static void BM_ToBytes(benchmark::State& state) {
  qv::StoreMetricRequest r;
  r.Source = "web-frontend-01.example.com";
  r.Metric = "sys.disk.bytes.write:nvme0n1";
  r.At = qv::Time(std::chrono::seconds(1620194100));
  r.Value = 123456789.0;
  for (auto _ : state) benchmark::DoNotOptimize(r.toBytes());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToBytes);
