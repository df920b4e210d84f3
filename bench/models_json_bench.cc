// Writing the graphs report of a busy host (60 graphs) as JSON, with the
// heap allocations each write makes.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "models/json.h"

namespace {

using qv::bench::allocations;

qv::GraphMetric metric(const std::string& name) {
  qv::GraphMetric m;
  m.SourceType = 1;
  m.Source = "web-frontend-01.example.com";
  m.Metric = name;
  return m;
}

// 60 graphs of one to four metrics each, named like a host's disks, mounts,
// interfaces and access logs.
qv::AgentReport busyHostReport() {
  qv::AgentReport r;
  r.Source = "web-frontend-01.example.com";
  for (int i = 0; i < 60; i++) {
    qv::Graph g;
    g.Id = uint64_t(i);
    g.GraphType = 1;
    g.Interval = 60;
    g.PlotType = uint64_t(i % 3);
    g.NoNeg = i % 2 == 0;
    const std::string inst = "nvme" + std::to_string(i) + "n1";
    g.Name = "Disk I/O <" + inst + "> reads & writes";
    for (int k = 0; k <= i % 4; k++) {
      g.Metrics.push_back(metric("sys.disk.bytes." + std::to_string(k) + ":" + inst));
    }
    r.Graphs.push_back(std::move(g));
  }
  return r;
}

// A fresh output each time, as the sender does.
void BM_WriteGraphsReport(benchmark::State& state) {
  const qv::AgentReport r = busyHostReport();
  size_t bytes = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    std::string out;
    qv::Error err = qv::writeJson(r, out);
    benchmark::DoNotOptimize(err);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs/op"] =
      benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
  state.counters["json_bytes"] = double(bytes);
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_WriteGraphsReport);

// The same into an output whose room is kept between writes.
void BM_WriteGraphsReportReused(benchmark::State& state) {
  const qv::AgentReport r = busyHostReport();
  std::string out;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    out.clear();
    qv::Error err = qv::writeJson(r, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs/op"] =
      benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
  state.SetBytesProcessed(int64_t(out.size()) * state.iterations());
}
BENCHMARK(BM_WriteGraphsReportReused);

// A 4 KiB text with an escape every few bytes, against one without.
void BM_WriteString(benchmark::State& state) {
  std::string in;
  while (in.size() < 4096) in += state.range(0) ? "abc<d\te\xc3\xa9\xe2\x80\xa8\x80" : "abcdefgh";
  std::string out;
  for (auto _ : state) {
    out.clear();
    qv::writeJsonString(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(in.size()) * state.iterations());
}
BENCHMARK(BM_WriteString)->Arg(0)->Arg(1);

}  // namespace
