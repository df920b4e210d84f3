// The dashboard description: the graphs the monitoring server draws from this
// agent's samples, built from fixed graph kinds and the instances seen so far
// (the seen-sets of host_pass.h, hasSwap, and the access logs that have sent
// figures), and the dashboard signature that changes when one of those sets
// grows. The access-log names come in as an argument so that this floor needs
// nothing from the access-log subsystem. Nothing here can fail.
#pragma once

#include <string>
#include <vector>

#include "models/models.h"

namespace qv {

// The description under construction; rebuilt from nothing by every
// buildAgentReport, and between builds the one last built.
extern AgentReport agentReport;

// One GraphMetric per name, in order: Source agentName, Metric the name,
// every other field zero and no thresholds. Reserves exactly one entry per
// name; an empty list for no names.
std::vector<GraphMetric> makeMetricConfig(std::vector<std::string> metrics);

// Each appends one graph to agentReport.Graphs with the title as Name and
// makeMetricConfig(metrics) as Metrics, Id, DashId 0 and NoNeg false; they
// differ in style (GraphType, Interval, PlotType):
//   lines 0,0,0; stacked areas 0,0,1; per-second lines 1,1,0; per-second
//   stacked areas 1,1,1.
void addLinesGraph(std::string title, std::vector<std::string> metrics);
void addStackedAreaGraph(std::string title, std::vector<std::string> metrics);
void addPerSecLinesGraph(std::string title, std::vector<std::string> metrics);
void addPerSecStackedAreaGraph(std::string title, std::vector<std::string> metrics);

// Rebuilds agentReport: Source agentName and a new graph list (room for 20,
// grows as needed) with the fixed graphs, one for the thermal zones, two per
// disk, two per mount point, three per interface, swap while hasSwap is set
// and four per access log, each set in ascending byte order and grouped by
// member. NoNeg is set on the per-second graphs only. accessLogsReported is
// taken in any order; a copy of it is sorted here.
void buildAgentReport(const std::vector<std::string>& accessLogsReported);

// The members of tempZonesSeen, disksSeen, fsesSeen and intfsSeen, each in
// ascending byte order, then the access-log names sorted likewise, joined
// with "#"; the empty text when all are empty. hasSwap does not enter it.
std::string dashSignature(const std::vector<std::string>& accessLogsReported);

}  // namespace qv
