#include "sourceinfo/server_info.h"

#include "sourceinfo/cloud.h"

namespace qv {

void report_sourceinfo() {}
SourceInfo getServerInfo() { return SourceInfo(); }
void infoGetServer(SourceInfo& info) { info.ServerInfo.emplace(); }

}  // namespace qv
