#include "agent/report_step.h"

#include "accesslog/reporter.h"
#include "host/dashboard.h"
#include "runtime/report_sender.h"
#include "sourceinfo/cloud.h"
#include "sourceinfo/server_info.h"

namespace qv {

void report_graphs() {
  buildAgentReport(getAccessLogsReported());
  SendAgentGraphsReport(agentReport.Source, agentReport.Graphs);
}

// The build and the signature each take their own copy of the access-log
// names: a name added between the two copies shows in one only, and the
// scheduler's rule decides when the description follows.
std::string getDashSignature() { return dashSignature(getAccessLogsReported()); }

void ReportStep::sendDescriptions() {
  report_graphs();
  report_sourceinfo();
}

void ReportStep::sendInstance() { report_instance(); }

std::string ReportStep::signature() { return getDashSignature(); }

}  // namespace qv
