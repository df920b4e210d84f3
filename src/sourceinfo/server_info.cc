/*
 * Builds the agent's source-info report: getServerInfo stamps the version fields, fills the server
 * facts from the system's default sources through infoGetServerFrom, then runs the cloud probes in
 * the order AWS, DO, GCP.
 */
#include "sourceinfo/server_info.h"

#include <string>

#include "runtime/host_name.h"
#include "runtime/report_sender.h"
#include "runtime/settings.h"
#include "sourceinfo/cloud.h"
#include "sourceinfo/cpuinfo.h"

namespace qv {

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
  // emplace replaces any earlier ServerInfo, so facts from a previous call never survive into this
  // one.
  ServerInfo& server = info.ServerInfo.emplace();
  CpuFacts cpu = readCpuinfo(sources.paths.cpuinfo);
  server.CPUCount = cpu.count;
  server.CPUModel = std::move(cpu.model);
  server.OS = osDescription(sources.paths, sources.releaseTool);
  (void)readHostName(server.Hostname);  // a failure leaves it empty
  std::vector<IfAddrEntry> entries;
  // An unset lister leaves Interfaces as emplace made it; entries are converted only when the
  // lister's Error tests false.
  if (sources.listInterfaces && !sources.listInterfaces(entries)) {
    server.Interfaces = interfacesFromEntries(entries);
  }
}

}  // namespace qv
