// What the cloud probes cost a host that is on no cloud: the three probes in
// their order (EC2, DigitalOcean, Compute Engine) and the instance-id lookup,
// once against an endpoint that refuses (a closed port on 127.0.0.1) and
// once against a stand-in that accepts and never answers, where every
// request runs to its limit (1 s per probe, 15 ms for the id: about 3 s for
// the three). Wall time and the whole process's CPU time. The endpoints
// never point anywhere but 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "models/models.h"
#include "sourceinfo/cloud.h"
#include "support/http_server.h"

namespace {

// A port on 127.0.0.1 that refuses: bound once to learn a free one, then
// closed.
uint16_t closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    abort();
  close(fd);
  return ntohs(a.sin_port);
}

void pointAt(const std::string& host, uint16_t port) {
  qv::metadataEndpoints.ec2 = {host, port};
  qv::metadataEndpoints.gcp = {host, port};
}

// The three probes as the server description runs them; none succeeds here.
void runProbes(benchmark::State& state) {
  for (auto _ : state) {
    qv::SourceInfo info;
    info.ServerInfo.emplace();
    bool found = qv::infoGetAWS(info) || qv::infoGetDO(info) || qv::infoGetGCP(info);
    if (found) state.SkipWithError("a probe recognised a cloud");
    benchmark::DoNotOptimize(info);
  }
}

void runLookup(benchmark::State& state) {
  for (auto _ : state) {
    std::string id = qv::getAwsInstanceId();
    if (!id.empty()) state.SkipWithError("an instance id came back");
    benchmark::DoNotOptimize(id);
  }
}

void BM_ProbesRefused(benchmark::State& state) {
  pointAt("127.0.0.1", closedPort());
  runProbes(state);
}
BENCHMARK(BM_ProbesRefused)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_InstanceIdRefused(benchmark::State& state) {
  pointAt("127.0.0.1", closedPort());
  runLookup(state);
}
BENCHMARK(BM_InstanceIdRefused)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_ProbesSilent(benchmark::State& state) {
  qv::test::HttpServer silent;
  if (!silent.ok()) {
    state.SkipWithError(silent.error().c_str());
    return;
  }
  silent.setSilent(true);
  pointAt(silent.host(), uint16_t(silent.port()));
  runProbes(state);
}
BENCHMARK(BM_ProbesSilent)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

void BM_InstanceIdSilent(benchmark::State& state) {
  qv::test::HttpServer silent;
  if (!silent.ok()) {
    state.SkipWithError(silent.error().c_str());
    return;
  }
  silent.setSilent(true);
  pointAt(silent.host(), uint16_t(silent.port()));
  runLookup(state);
}
BENCHMARK(BM_InstanceIdSilent)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
