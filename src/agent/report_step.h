// The report step of the scheduler: the reports of a full sending (the
// dashboard description, the server description, the instance report) and
// the dashboard signature that tells when they are due again.
#pragma once

#include <string>

namespace qv {

struct ReportStep {
  // report_graphs, then report_sourceinfo.
  static void sendDescriptions();
  // report_instance.
  static void sendInstance();
  // getDashSignature.
  static std::string signature();
};

}  // namespace qv
