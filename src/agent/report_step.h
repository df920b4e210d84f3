// The report step of the scheduler: the reports of a full sending (the
// dashboard description, the server description, the instance report) and
// the dashboard signature that tells when they are due again. The dashboard
// operations live here, above the subsystems, because they join the host's
// seen-sets with the names of the access logs that have sent figures.
#pragma once

#include <string>

namespace qv {

// Rebuilds the dashboard description from what has been seen so far and
// sends it as the report of kind "graphs".
void report_graphs();

// The dashboard signature of what has been seen so far.
std::string getDashSignature();

struct ReportStep {
  // report_graphs, then report_sourceinfo.
  static void sendDescriptions();
  // report_instance.
  static void sendInstance();
  // getDashSignature.
  static std::string signature();
};

}  // namespace qv
