// The link to the monitoring server: metric datagrams over UDP.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/datagram.h"
#include "runtime/error.h"

namespace qv {

class Sender {
 public:
  std::string Host;  // the `server` setting exactly as configured

  // Sends one datagram to Host at agentMetricsPort on a fresh socket, the
  // host resolved anew. Logs and returns the failure ("sendUdp: udp error: ...",
  // "sendUdp: partial send (%d of %d)").
  Error sendUdp(std::span<const uint8_t> datagram) const;
};

// The program's one link, made by readConfigFile.
extern Sender sender;

// Sends one sample under agentName. A name too long for the datagram is not
// sent and is logged; in debug mode "%d @ %s = %.2f" follows every sample.
void ReportServerMetric(std::string_view metric, Time at, double value);

}  // namespace qv
