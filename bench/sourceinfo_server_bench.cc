// The cost of gathering the server facts (infoGetServer, no cloud probe):
// on this machine as it is, with its own lsb_release, and over a fixture
// root with a stand-in shell script as the release tool, which shows the
// floor of starting one child. The release tool's CPU (children, reaped)
// is counted beside the main task's.
#include <sys/resource.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "runtime/paths.h"
#include "sourceinfo/cpuinfo.h"
#include "sourceinfo/interfaces.h"
#include "sourceinfo/os_release.h"
#include "sourceinfo/server_info.h"
#include "support/test_support.h"

namespace {

double childCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void runInfoGetServer(benchmark::State& state, const qv::ServerSources& sources) {
  double childStart = childCpuSeconds();
  size_t interfaces = 0;
  for (auto _ : state) {
    qv::SourceInfo info;
    qv::infoGetServerFrom(info, sources);
    interfaces = info.ServerInfo->Interfaces.size();
    benchmark::DoNotOptimize(info);
  }
  state.counters["child_cpu_ms"] = benchmark::Counter(
      (childCpuSeconds() - childStart) * 1e3 / double(state.iterations()));
  state.counters["interfaces"] = double(interfaces);
}

void BM_infoGetServer_thisHost(benchmark::State& state) {
  runInfoGetServer(state, qv::ServerSources{});
}
BENCHMARK(BM_infoGetServer_thisHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_infoGetServer_standInTool(benchmark::State& state) {
  qv::test::TempDir root;
  std::string tool = root.write("bin/lsb_release",
                                "#!/bin/sh\nprintf 'Description:\\tExample OS 20.04 LTS\\n'\n");
  chmod(tool.c_str(), 0755);
  root.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Example CPU\n");
  qv::ServerSources sources;
  sources.paths = qv::SystemPaths::under(root.path());
  sources.releaseTool.command = tool;
  runInfoGetServer(state, sources);
}
BENCHMARK(BM_infoGetServer_standInTool)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts without the child: this host's processor file and interfaces.
void BM_readCpuinfo_thisHost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::readCpuinfo(qv::systemPaths().cpuinfo));
}
BENCHMARK(BM_readCpuinfo_thisHost)->Unit(benchmark::kMicrosecond);

void BM_interfaces_thisHost(benchmark::State& state) {
  std::vector<qv::IfAddrEntry> entries;
  for (auto _ : state) {
    (void)qv::listInterfaceEntries(entries);
    benchmark::DoNotOptimize(qv::interfacesFromEntries(entries));
  }
}
BENCHMARK(BM_interfaces_thisHost)->Unit(benchmark::kMicrosecond);

}  // namespace
