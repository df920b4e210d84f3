// The TCP collector: the sockets of /proc/net/tcp and /proc/net/tcp6
// counted by connection state, sent as four group totals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/file_helpers.h"

namespace qv {

struct TcpTotals {
  int64_t listening = 0;    // LISTEN
  int64_t starting = 0;     // SYN_SENT, SYN_RECV
  int64_t established = 0;  // ESTABLISHED
  int64_t ending = 0;       // FIN_WAIT1/2, TIME_WAIT, CLOSE, CLOSE_WAIT, LAST_ACK, CLOSING
};

// Counts the socket lines of one table (at least 4 fields, the first at least
// two bytes and ending in a colon) by the hexadecimal state in field 3.
// Logs "error parsing line in <path>: <error>" for a state that is no
// hexadecimal number and "bad tcp state %d in <path>" for one outside 1 to
// 11; such lines are not counted. path only names the table in the log.
TcpTotals parseTcpTable(LineSource& lines, std::string_view path);

// The totals of the table at path; zeros when it cannot be read (logged by
// readFile).
TcpTotals getTcpMetrics(const std::string& path);

// Sends sys.net.tcp.{listening,starting,established,ending}, summed over
// <proc>/net/tcp and <proc>/net/tcp6, in every pass, zeros included.
void procNetTcp();

}  // namespace qv
