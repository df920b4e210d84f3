#include "sourceinfo/cloud.h"

namespace qv {

bool infoGetAWS(SourceInfo&) { return false; }
bool infoGetDO(SourceInfo&) { return false; }
bool infoGetGCP(SourceInfo&) { return false; }
std::string getAwsInstanceId() { return std::string(); }
void report_instance() {}

}  // namespace qv
