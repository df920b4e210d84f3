// The link to the monitoring server: metric datagrams over UDP and JSON
// reports over HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "models/models.h"
#include "runtime/datagram.h"
#include "base/error.h"

struct addrinfo;  // <netdb.h>

namespace qv {

class Sender {
 public:
  std::string Host;  // the `server` setting exactly as configured

  // Sends one datagram to Host at agentMetricsPort on a fresh socket, the
  // host resolved anew. Logs and returns the failure ("sendUdp: udp error: ...",
  // "sendUdp: partial send (%d of %d)"). A failed lookup is remembered for
  // 30 seconds: meanwhile datagrams to that host fail with the same error
  // and line at once, without a new lookup.
  Error sendUdp(std::span<const uint8_t> datagram) const;

  // Posts the record as JSON to "http://<Host>:<agentDataPort>/api/v1/agent/
  // <kind>" and judges the answer: 200 is success, and 404 too when
  // accept404. Logs and returns every failure ("sendTcp: unable to encode as
  // json: ", "sendTcp: unable to do HTTP POST: ", "sendTcp: HTTP POST failed
  // with status: ", "sendTcp: error reading response: "); the whole exchange
  // is bounded by kReportDeadline.
  Error sendTcp(const AgentReport& record, std::string_view kind, bool accept404) const;
  Error sendTcp(const AgentInstanceReport& record, std::string_view kind, bool accept404) const;
  Error sendTcp(const AgentSourceInfoReport& record, std::string_view kind, bool accept404) const;
};

// For tests: the name lookup (with getaddrinfo's contract) and the steady
// clock behind the memory of a failed lookup. Null restores the real one;
// either call forgets a remembered failure.
using LookupFunction = int (*)(const char* host, const char* service,
                               const struct addrinfo* hints, struct addrinfo** result);
void setLookupForTest(LookupFunction lookup);
void setSteadyClockForTest(std::chrono::steady_clock::time_point (*now)());

// The program's one link, made by readConfigFile.
extern Sender sender;

// Sends one sample under agentName. A name too long for the datagram is not
// sent and is logged; in debug mode "%d @ %s = %.2f" follows every sample.
void ReportServerMetric(std::string_view metric, Time at, double value);

}  // namespace qv
