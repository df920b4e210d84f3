#include "sourceinfo/server_info.h"

#include <limits.h>
#include <unistd.h>

#include <string>

#include "runtime/report_sender.h"
#include "runtime/settings.h"
#include "sourceinfo/cloud.h"
#include "sourceinfo/cpuinfo.h"

namespace qv {
namespace {

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace

void report_sourceinfo() { SendAgentSourceInfoReport(agentName, getServerInfo()); }

SourceInfo getServerInfo() {
  SourceInfo info;
  info.Version = 1;
  info.AgentVersion = agentVersion;
  infoGetServer(info);
  // The first probe that recognises its cloud ends the sequence.
  if (!infoGetAWS(info) && !infoGetDO(info)) (void)infoGetGCP(info);
  return info;
}

void infoGetServer(SourceInfo& info) { infoGetServerFrom(info, ServerSources{}); }

void infoGetServerFrom(SourceInfo& info, const ServerSources& sources) {
  ServerInfo& server = info.ServerInfo.emplace();
  CpuFacts cpu = readCpuinfo(sources.paths.cpuinfo);
  server.CPUCount = cpu.count;
  server.CPUModel = std::move(cpu.model);
  server.OS = osDescription(sources.paths, sources.releaseTool);
  server.Hostname = hostName();
  std::vector<IfAddrEntry> entries;
  if (sources.listInterfaces && !sources.listInterfaces(entries)) {
    server.Interfaces = interfacesFromEntries(entries);
  }
}

}  // namespace qv
