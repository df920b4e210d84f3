// The JSON reports: the three sending operations the dashboard description,
// the server description and the instance identity go through. Each posts
// its record with Sender::sendTcp to the server's data port and logs the
// outcome; none returns a result, so the caller goes on as after a success.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "models/models.h"

namespace qv {

// The overall limit of one report's exchange.
inline constexpr std::chrono::milliseconds kReportDeadline{5000};

// Kind "graphs"; a 404 answer is a failure. Logs "error sending agent graphs
// report: <error>", or in debug mode "agent graphs report sent succesfully".
void SendAgentGraphsReport(const std::string& source, const std::vector<Graph>& graphs);

// Kind "instance" with agentName as source; a 404 answer is a failure. Logs
// "error sending agent instance report: <error>", or in debug mode "agent
// instance report sent succesfully".
void SendAgentInstanceReport(const std::string& instanceId);

// Kind "info"; a 404 answer counts as success. Logs "error sending source
// info report: <error>", or in debug mode "source info report sent
// succesfully".
void SendAgentSourceInfoReport(const std::string& source, const SourceInfo& info);

}  // namespace qv
