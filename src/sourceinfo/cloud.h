// The cloud instance-metadata probes and the instance identity.
#pragma once

#include <string>

#include "models/models.h"

namespace qv {

// Each probe asks its service and, when it recognises its cloud, attaches
// its record to info.ServerInfo (which must be present) and returns true;
// on false info is unchanged.
bool infoGetAWS(SourceInfo& info);
bool infoGetDO(SourceInfo& info);
bool infoGetGCP(SourceInfo& info);

// The Amazon EC2 instance id, or the empty text.
std::string getAwsInstanceId();

// Sends the instance report when getAwsInstanceId gives an id.
void report_instance();

}  // namespace qv
