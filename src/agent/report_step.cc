#include "agent/report_step.h"

namespace qv {

void ReportStep::sendDescriptions() {}
void ReportStep::sendInstance() {}
std::string ReportStep::signature() { return std::string(); }

}  // namespace qv
