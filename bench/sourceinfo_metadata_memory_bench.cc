// Memory across one decode of a metadata answer: the DigitalOcean document
// nested 500,000 lists deep under vendor_data with its facts beside it,
// 1 MiB of '[' (for both decoders), a real-shaped droplet document, and one
// with 262,000 tags. Each shape is measured once in a child process of its
// own, so that what one shape leaves in the allocator cannot hide another's:
//   peak_heap_B     heap bytes in use at the peak above the start
//   hwm_growth_kB   VmHWM after the decode above VmRSS before it
//   rss_after_kB    VmRSS after the decode, its records dropped, above before
//   anon_after_kB   the same of RssAnon: data only, without code paged in
// Targets for the hostile shapes: under 1 MB at the peak, and resident
// memory back within 0.5 MB. The timed loop is the decode alone.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "sourceinfo/metadata_json.h"

// Heap bytes in use and their peak, from every operator new of the binary.
namespace {
std::atomic<size_t> heapInUse{0};
std::atomic<size_t> heapPeak{0};
}  // namespace

__attribute__((noinline)) void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  size_t now = heapInUse.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
               malloc_usable_size(p);
  size_t peak = heapPeak.load(std::memory_order_relaxed);
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (p) heapInUse.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

const char* kDroplet = R"({"droplet_id":2756294,"hostname":"sample-droplet",
  "vendor_data":"#cloud-config\ndisable_root: false\nmanage_etc_hosts: true\n",
  "public_keys":["ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ sammy@example"],"auth_key":"88888",
  "region":"nyc3","interfaces":{"private":[{"ipv4":{"ip_address":"10.132.255.113",
  "netmask":"255.255.0.0","gateway":"10.132.0.1"},"mac":"04:01:2a:0f:2a:02","type":"private"}],
  "public":[{"ipv4":{"ip_address":"104.131.20.105","netmask":"255.255.192.0",
  "gateway":"104.131.0.1"},"ipv6":{"ip_address":"2604:A880:0800:0010:0000:0000:017D:2001",
  "cidr":64,"gateway":"2604:A880:0800:0010:0000:0000:0000:0001"},"anchor_ipv4":{
  "ip_address":"10.17.0.5","netmask":"255.255.0.0","gateway":"10.17.0.1"},
  "mac":"04:01:2a:0f:2a:01","type":"public"}]},"floating_ip":{"ipv4":{"active":true,
  "ip_address":"45.55.96.47"}},"dns":{"nameservers":["2001:4860:4860::8844","8.8.8.8"]},
  "tags":["web","frontend"],"features":{"dhcp_enabled":false}})";

std::string vendorDataNesting() {
  return "{\"vendor_data\":" + std::string(500000, '[') + std::string(500000, ']') +
         ",\"droplet_id\":77,\"region\":\"ams3\"}";
}

std::string openLists() { return std::string(size_t(1) << 20, '['); }

std::string manyTags() {
  std::string text = "{\"tags\":[";
  for (int i = 0; i < 262000; i++) text += i ? ",\"t\"" : "\"t\"";
  return text + "]}";
}

void decodeDroplet(const std::string& text) {
  qv::MetadataDigitalOcean md;
  benchmark::DoNotOptimize(qv::decodeMetadataDigitalOcean(text, md));
  benchmark::DoNotOptimize(md);
}

void decodeInterfaces(const std::string& text) {
  std::vector<qv::MDGCPAC> list;
  benchmark::DoNotOptimize(qv::decodeGCPInterfaces(text, list));
  benchmark::DoNotOptimize(list);
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return strtol(line.c_str() + strlen(field), nullptr, 10);
  return -1;
}

struct Shape {
  std::string (*text)();
  void (*decode)(const std::string&);
};

enum ShapeId { kNesting, kOpenListsDO, kOpenListsGCP, kRealDroplet, kManyTags };
const Shape kShapes[] = {
    {vendorDataNesting, decodeDroplet},
    {openLists, decodeDroplet},
    {openLists, decodeInterfaces},
    {[] { return std::string(kDroplet); }, decodeDroplet},
    {manyTags, decodeDroplet},
};

struct Figures {
  double peakHeapBytes = -1;
  double hwmGrowthKb = -1;  // -1: the kernel's peak could not be reset
  double rssAfterKb = -1;
  double anonAfterKb = -1;
};

// One decode in a child process, its figures sent back through a pipe. The
// child makes its own text, as the agent reads its own body before decoding.
Figures measure(const Shape& shape) {
  Figures f;
  int fds[2];
  if (pipe(fds) != 0) return f;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string text = shape.text();
    // The code the decode runs is paged in first: only its data is counted.
    decodeDroplet(kDroplet);
    decodeInterfaces("[]");
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = statusKb("VmRSS:");
    long anonBefore = statusKb("RssAnon:");
    bool reset = statusKb("VmHWM:") <= before + 1024;
    size_t heapBefore = heapInUse.load();
    heapPeak.store(heapBefore);
    shape.decode(text);
    Figures got;
    got.peakHeapBytes = double(heapPeak.load() - heapBefore);
    got.hwmGrowthKb = reset ? double(statusKb("VmHWM:") - before) : -1;
    got.rssAfterKb = double(statusKb("VmRSS:") - before);
    got.anonAfterKb = double(statusKb("RssAnon:") - anonBefore);
    (void)!write(fds[1], &got, sizeof got);
    _exit(0);
  }
  close(fds[1]);
  if (pid > 0) {
    if (read(fds[0], &f, sizeof f) != sizeof f) f = Figures();
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return f;
}

// Measured before any benchmark runs, so that every child starts from the
// same allocator, untouched by the timed loops.
const std::vector<Figures> kFigures = [] {
  std::vector<Figures> all;
  for (const Shape& shape : kShapes) all.push_back(measure(shape));
  return all;
}();

void BM_Decode(benchmark::State& state, ShapeId id) {
  const Figures& f = kFigures[id];
  if (f.peakHeapBytes < 0) {
    state.SkipWithError("the measuring child failed");
    return;
  }
  std::string text = kShapes[id].text();
  for (auto _ : state) kShapes[id].decode(text);
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
  state.counters["peak_heap_B"] = f.peakHeapBytes;
  state.counters["hwm_growth_kB"] = f.hwmGrowthKb;
  state.counters["rss_after_kB"] = f.rssAfterKb;
  state.counters["anon_after_kB"] = f.anonAfterKb;
  state.counters["body_B"] = double(text.size());
}

BENCHMARK_CAPTURE(BM_Decode, vendor_data_nesting, kNesting)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, open_lists_digitalocean, kOpenListsDO)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, open_lists_compute_engine, kOpenListsGCP)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, real_droplet, kRealDroplet)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, tags_262000, kManyTags)->Unit(benchmark::kMillisecond);

}  // namespace
