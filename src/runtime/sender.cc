#include "runtime/sender.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "runtime/settings.h"
#include "base/text.h"

namespace qv {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A resolver that does not answer makes every lookup wait for the C
// library's time-outs (some 10 s), so a pass of a hundred datagrams would
// take a quarter of an hour. A failed lookup is therefore remembered for a
// while, and the datagrams of that time fail at once with the same error.
constexpr std::chrono::seconds kLookupMemory{30};

LookupFunction lookupFunction = nullptr;
SteadyClock::time_point (*steadyClock)() = nullptr;

SteadyClock::time_point steadyNow() { return steadyClock ? steadyClock() : SteadyClock::now(); }

int lookup(const char* host, const char* service, const struct addrinfo* hints,
           struct addrinfo** res) {
  return lookupFunction ? lookupFunction(host, service, hints, res)
                        : getaddrinfo(host, service, hints, res);
}

// Both tasks send, so the memory is shared and locked; the lock is never
// held during a lookup.
struct FailedLookup {
  std::mutex mu;
  bool active = false;
  std::string host;
  Error err;
  SteadyClock::time_point until;
};

FailedLookup& failedLookup() {
  static FailedLookup memory;
  return memory;
}

// The remembered failure of a lookup of host, while it is fresh.
bool recentFailure(const std::string& host, Error& err) {
  FailedLookup& m = failedLookup();
  std::lock_guard<std::mutex> lock(m.mu);
  if (!m.active || m.host != host || steadyNow() >= m.until) return false;
  err = m.err;
  return true;
}

void rememberLookup(const std::string& host, const Error& err) {
  FailedLookup& m = failedLookup();
  std::lock_guard<std::mutex> lock(m.mu);
  if (!err) {
    if (m.host == host) m.active = false;
    return;
  }
  m.active = true;
  m.host = host;
  m.err = err;
  m.until = steadyNow() + kLookupMemory;
}

void forgetLookups() {
  FailedLookup& m = failedLookup();
  std::lock_guard<std::mutex> lock(m.mu);
  m.active = false;
}

// Resolves host and port separately (never as glued "host:port" text) and
// returns a connected UDP socket, or -1 with err set; the outcome of the
// lookup goes to the memory of failed lookups.
int dialUdp(const std::string& host, int64_t port, Error& err) {
  std::string service = std::to_string(port);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  int rc = lookup(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    const char* why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
    err = Error::of(format("dial udp %s: lookup %s: %s", hostPort(host, port).c_str(),
                           host.c_str(), why));
    rememberLookup(host, err);
    return -1;
  }
  rememberLookup(host, Error());
  int lastErrno = EADDRNOTAVAIL;
  int fd = -1;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    lastErrno = errno;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    err = Error::of(format("dial udp %s: %s", hostPort(host, port).c_str(),
                           strerror(lastErrno)));
  }
  return fd;
}

}  // namespace

void setLookupForTest(LookupFunction fn) {
  lookupFunction = fn;
  forgetLookups();
}

void setSteadyClockForTest(SteadyClock::time_point (*now)()) {
  steadyClock = now;
  forgetLookups();
}

Error Sender::sendUdp(std::span<const uint8_t> datagram) const {
  Error err;
  int fd = recentFailure(Host, err) ? -1 : dialUdp(Host, agentMetricsPort, err);
  if (fd < 0) {
    logf("sendUdp: udp error: %s", err.text().c_str());
    return err;
  }
  ssize_t n;
  do n = send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  size_t sent = n < 0 ? 0 : size_t(n);
  close(fd);
  if (sent < datagram.size()) {
    logf("sendUdp: partial send (%zu of %zu)", sent, datagram.size());
    return Error::of("partial send");
  }
  return {};
}

void ReportServerMetric(std::string_view metric, Time at, double value) {
  StoreMetricRequest req;
  req.Source = agentName;
  req.Metric = std::string(metric);
  req.At = at;
  req.Value = value;
  // The encoder refuses a name longer than its length byte; that sample is
  // logged and not sent.
  Error err;
  std::vector<uint8_t> bytes = req.toBytes(&err);
  if (err) {
    logLine("sample not sent: " + err.text());
  } else {
    (void)sender.sendUdp(bytes);
  }
  if (debugMode) {
    logf("%lld @ %.*s = %.2f", (long long)unixSeconds(at), int(metric.size()), metric.data(),
         value);
  }
}

}  // namespace qv
