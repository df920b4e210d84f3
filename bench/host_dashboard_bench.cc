// Building the dashboard description of a well-equipped host (8 disks, 20
// mount points, 10 interfaces, 4 thermal zones, 5 access logs and swap: 113
// graphs), alone and followed by its JSON text, and the dashboard signature
// taken after every pass; each with the heap allocations it makes.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "host/dashboard.h"
#include "host/host_pass.h"
#include "models/json.h"
#include "runtime/settings.h"

namespace {

using qv::bench::allocations;

// The host's names, in no particular order, as the collectors would add them.
std::vector<std::string> busyHost() {
  qv::agentName = "web-frontend-01.example.com";
  qv::hasSwap = true;
  for (const char* d : {"nvme0n1", "nvme1n1", "sda", "sdb", "sdc", "sdd", "xvda1", "mmcblk0"}) {
    qv::disksSeen.insert(d);
  }
  for (const char* m : {"/", "/boot", "/boot/efi", "/home", "/var", "/var/log", "/var/lib/docker",
                        "/var/lib/mysql", "/srv/www", "/srv/backup", "/opt", "/tmp",
                        "/mnt/data0", "/mnt/data1", "/mnt/data2", "/mnt/data3",
                        "/mnt/archive disk", "/media/usb0", "/export/nfs", "/data"}) {
    qv::fsesSeen.insert(m);
  }
  for (const char* i : {"eth0", "eth1", "eth2", "eth3", "bond0", "br0", "docker0", "veth1a2b3c",
                        "wlan0", "tun0"}) {
    qv::intfsSeen.insert(i);
  }
  for (const char* z : {"zone0", "zone1", "zone2", "zone3"}) qv::tempZonesSeen.insert(z);
  return {"www", "api", "shop", "static", "admin"};
}

void countAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
}

void BM_BuildAgentReport(benchmark::State& state) {
  const std::vector<std::string> logs = busyHost();
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    qv::buildAgentReport(logs);
    benchmark::DoNotOptimize(qv::agentReport.Graphs.data());
  }
  countAllocations(state, before);
  state.counters["graphs"] = double(qv::agentReport.Graphs.size());
}
BENCHMARK(BM_BuildAgentReport);

// What a sending does before the HTTP exchange: the build, then the text
// into a fresh output.
void BM_BuildAndWriteAgentReport(benchmark::State& state) {
  const std::vector<std::string> logs = busyHost();
  size_t bytes = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    qv::buildAgentReport(logs);
    std::string out;
    qv::Error err = qv::writeJson(qv::agentReport, out);
    benchmark::DoNotOptimize(err);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  countAllocations(state, before);
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_BuildAndWriteAgentReport);

void BM_DashSignature(benchmark::State& state) {
  const std::vector<std::string> logs = busyHost();
  size_t length = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    std::string sig = qv::dashSignature(logs);
    length = sig.size();
    benchmark::DoNotOptimize(sig.data());
  }
  countAllocations(state, before);
  state.counters["length"] = double(length);
}
BENCHMARK(BM_DashSignature);

}  // namespace
