#include "host/net_tcp.h"

#include <array>
#include <chrono>

#include "host/fields.h"
#include "base/log.h"
#include "runtime/paths.h"
#include "runtime/sender.h"
#include "base/text.h"

namespace qv {
namespace {

// Kernel TCP states, numbered as in the table's "st" column.
enum TcpState {
  kEstablished = 1, kSynSent, kSynRecv, kFinWait1, kFinWait2, kTimeWait,
  kClose, kCloseWait, kLastAck, kListen, kClosing,
};

TcpTotals group(const std::array<int64_t, 12>& n) {
  TcpTotals t;
  t.listening = n[kListen];
  t.starting = n[kSynSent] + n[kSynRecv];
  t.established = n[kEstablished];
  t.ending = n[kFinWait1] + n[kFinWait2] + n[kTimeWait] + n[kClose] + n[kCloseWait] +
             n[kLastAck] + n[kClosing];
  return t;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The state field; two hex digits as the kernel writes them take the short
// way, anything else the full parser with its error text.
bool parseState(std::string_view s, int64_t& state, std::string& err) {
  if (s.size() == 2) {
    int hi = hexDigit(s[0]), lo = hexDigit(s[1]);
    if (hi >= 0 && lo >= 0) {
      state = hi * 16 + lo;
      return true;
    }
  }
  return parseHexInt64(s, state, &err);
}

// One socket line into counts; the table holds tens of thousands of lines on
// a busy server, so this does no more than find four fields.
void countLine(std::string_view line, std::string_view path, std::array<int64_t, 12>& counts) {
  std::array<std::string_view, 4> f;
  if (leadingFields(line, f) < 4 || f[0].size() < 2 || f[0].back() != ':') return;
  int64_t state;
  std::string err;
  if (!parseState(f[3], state, err)) {
    logf("error parsing line in %.*s: %s", int(path.size()), path.data(), err.c_str());
    return;
  }
  if (state < 1 || state > 11) {
    logf("bad tcp state %lld in %.*s", (long long)state, int(path.size()), path.data());
    return;
  }
  counts[size_t(state)]++;
}

}  // namespace

TcpTotals parseTcpTable(LineSource& lines, std::string_view path) {
  std::array<int64_t, 12> counts{};
  std::string_view line;
  while (lines.next(line)) countLine(line, path, counts);
  return group(counts);
}

TcpTotals getTcpMetrics(const std::string& path) {
  auto lines = readFile(path);
  if (!lines) return {};
  return parseTcpTable(*lines, path);
}

void procNetTcp() {
  Time at = std::chrono::system_clock::now();
  TcpTotals v4 = getTcpMetrics(systemPaths().proc + "/net/tcp");
  TcpTotals v6 = getTcpMetrics(systemPaths().proc + "/net/tcp6");
  ReportServerMetric("sys.net.tcp.listening", at, double(v4.listening + v6.listening));
  ReportServerMetric("sys.net.tcp.starting", at, double(v4.starting + v6.starting));
  ReportServerMetric("sys.net.tcp.established", at, double(v4.established + v6.established));
  ReportServerMetric("sys.net.tcp.ending", at, double(v4.ending + v6.ending));
}

}  // namespace qv
