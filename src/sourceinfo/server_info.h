// The server description: CPU, operating system, host name and interfaces,
// with the facts of the cloud instance when a probe recognises one.
#pragma once

#include <functional>
#include <vector>

#include "models/models.h"
#include "base/error.h"
#include "runtime/paths.h"
#include "sourceinfo/interfaces.h"
#include "sourceinfo/os_release.h"

namespace qv {

// Builds the description with getServerInfo and sends it as the report of
// kind "info" under agentName.
void report_sourceinfo();

// The whole description: Version 1, AgentVersion, a ServerInfo always
// present, and the first cloud probe that recognises its cloud. Never fails.
SourceInfo getServerInfo();

// Makes info's ServerInfo anew and fills its CPU, OS, host-name and
// interface fields; a fact that cannot be had stays empty.
void infoGetServer(SourceInfo& info);

// Where the server facts come from; the defaults are the system's own.
struct ServerSources {
  SystemPaths paths = systemPaths();
  ReleaseTool releaseTool;
  std::function<Error(std::vector<IfAddrEntry>&)> listInterfaces = listInterfaceEntries;
};

// infoGetServer over the given sources.
void infoGetServerFrom(SourceInfo& info, const ServerSources& sources);

}  // namespace qv
