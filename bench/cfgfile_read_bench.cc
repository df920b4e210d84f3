// Reading a configuration file of typical size and one of many keys.
#include <benchmark/benchmark.h>

#include <string>

#include "cfgfile/config_file.h"
#include "support/test_support.h"

// Each iteration parses the same file into a fresh ConfigData; the file is written once
// beforehand, so the timing leaves out writing it.
static void BM_ReadConfig(benchmark::State& state) {
  qv::test::TempDir dir;
  std::string content = "# Quorvex agent\nserver = monitor.example.com\nname = web1\n";
  // Each of the range(0) entries ends its first line with a backslash and puts its second pattern
  // on an indented next line.
  for (int i = 0; i < state.range(0); i++) {
    content += "access_logs:site" + std::to_string(i) + " = /var/log/nginx/site" + std::to_string(i) +
               ".log, \\\n    /var/log/nginx/site" + std::to_string(i) + "-*.log\n";
  }
  std::string path = dir.write("agent.cfg", content);
  for (auto _ : state) {
    qv::ConfigData cfg;
    benchmark::DoNotOptimize(cfg.ReadFromFile(path));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}
BENCHMARK(BM_ReadConfig)->Arg(2)->Arg(1000);
