// The report records shared with the monitoring server: plain values, each
// sent as one JSON object (see models/json.h for the form). A field marked
// "left out when empty" is absent from the JSON object when it holds 0,
// false, the empty text, no record, or a list or map without entries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// One metric drawn in a graph.
struct GraphMetric {
  uint64_t SourceType = 0;  // "stype"
  std::string Source;       // "source": the agent name
  std::string Metric;       // "metric": a metric name as sent in the datagrams
  uint64_t CombineType = 0; // "ctype"
  std::map<std::string, double> Thresholds;  // "thresholds", left out when empty
};

// One dashboard graph.
struct Graph {
  uint64_t Id = 0;         // "id"
  uint64_t DashId = 0;     // "dashid"
  uint64_t GraphType = 0;  // "gtype"
  uint64_t Interval = 0;   // "interval"
  uint64_t PlotType = 0;   // "ptype"
  std::string Name;        // "name"
  std::vector<GraphMetric> Metrics;  // "metrics", always written (an empty one as [])
  bool NoNeg = false;      // "noneg"
};

// The document of kind "graphs".
struct AgentReport {
  std::string Source;         // "source"
  std::vector<Graph> Graphs;  // "graphs", always written
};

// The document of kind "instance".
struct AgentInstanceReport {
  std::string Source;      // "source"
  std::string InstanceId;  // "instanceid"
};

// Every field left out when empty.
struct InterfaceInfo {
  std::string Name;                // "name"
  std::vector<std::string> Addrs;  // "addrs"
};

// Every field left out when empty.
struct AWSInfo {
  std::string InstanceID;              // "iid"
  std::string InstanceType;            // "it"
  std::string AZ;                      // "az"
  std::vector<std::string> PublicIPs;  // "pubips"
};

// Every field left out when empty.
struct GCPInfo {
  std::string ProjectID;               // "pid"
  std::string Zone;                    // "zone"
  std::string CPUPlatform;             // "plaf"
  std::vector<std::string> PublicIPs;  // "pubips"
};

// Every field left out when empty.
struct DOInfo {
  int64_t DropletID = 0;               // "did"
  std::string Region;                  // "r"
  std::vector<std::string> PublicIPs;  // "pubips"
  std::string FloatingIP;              // "fip"
  std::string AnchorIP;                // "aip"
  std::vector<std::string> Tags;       // "tags"
};

// Every field left out when empty.
struct ServerInfo {
  int64_t CPUCount = 0;                     // "cpuc"
  std::string CPUModel;                     // "cpum"
  std::string OS;                           // "os"
  std::string Hostname;                     // "hostname"
  std::vector<InterfaceInfo> Interfaces;    // "iface"
  std::optional<::qv::DOInfo> DOInfo;       // "doinfo"
  std::optional<::qv::GCPInfo> GCPInfo;     // "gcpinfo"
  std::optional<::qv::AWSInfo> AWSInfo;     // "awsinfo"
};

// Part of the form the agent never fills; every field left out when empty.
struct URLCheckInfo {
  std::string URL;                                           // "url"
  std::string Method;                                        // "method"
  std::vector<std::pair<std::string, std::string>> Headers;  // "headers": [["k","v"],...]
  int64_t TimeoutSecs = 0;                                   // "timeout"
};

struct SourceInfo {
  int64_t Version = 0;        // "version"
  std::string AgentVersion;   // "av"
  std::optional<::qv::ServerInfo> ServerInfo;      // "server", left out when absent
  std::optional<::qv::URLCheckInfo> URLCheckInfo;  // "urlcheck", left out when absent
};

// The document of kind "info".
struct AgentSourceInfoReport {
  std::string Source;  // "source"
  SourceInfo Info;     // "info"
};

}  // namespace qv
