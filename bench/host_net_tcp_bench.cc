// Parsing (not reading) a /proc/net/tcp of 100,000 sockets, the size of a
// busy front-end server's table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "host/net_tcp.h"

namespace {

std::string bigTable() {
  std::string t =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  char line[256];
  for (int i = 0; i < 100000; i++) {
    int state = 1 + i % 11;
    snprintf(line, sizeof line,
             "%6d: 0A00020F:%04X 0A0000%02X:%04X %02X 00000000:00000000 00:00000000 00000000  "
             "1000        0 %d 1 0000000000000000 20 4 30 10 -1                     \n",
             i, 1024 + i % 50000, i % 256, 30000 + i % 30000, state, 100000 + i);
    t += line;
  }
  return t;
}

void BM_ParseTcpTable100k(benchmark::State& state) {
  const std::string table = bigTable();
  qv::TcpTotals totals;
  for (auto _ : state) {
    state.PauseTiming();
    qv::LineSource lines(table);  // the copy is the read's part, not the parse's
    state.ResumeTiming();
    totals = qv::parseTcpTable(lines, "/proc/net/tcp");
    benchmark::DoNotOptimize(totals);
  }
  state.counters["sockets"] =
      double(totals.listening + totals.starting + totals.established + totals.ending);
  state.counters["bytes"] = double(table.size());
}
BENCHMARK(BM_ParseTcpTable100k)->Unit(benchmark::kMillisecond);

}  // namespace
