// The cloud instance-metadata probes and the instance identity. Everything
// here is best effort and silent: a failed request, status, read or decode
// only gives an empty result, and nothing is logged. Metadata requests never
// go through a proxy and follow no redirect (a 3xx answer is a status other
// than 200): either would take them to another machine, or describe one.
// Used by the main task only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "models/models.h"
#include "runtime/http_client.h"

namespace qv {

// Where a metadata service listens (plain HTTP).
struct MetadataEndpoint {
  std::string host;
  uint16_t port = 80;
};

struct MetadataEndpoints {
  // Amazon EC2 and DigitalOcean share the link-local address.
  MetadataEndpoint ec2{"169.254.169.254", 80};
  MetadataEndpoint gcp{"metadata.google.internal", 80};
};

// The endpoints every probe and lookup asks; the agent keeps the defaults,
// tests point them at stand-ins on 127.0.0.1.
extern MetadataEndpoints metadataEndpoints;

using HttpExchangeFunction = std::function<HttpResult(const HttpRequest&, const HttpOptions&)>;

// A metadata client: the options of its requests (the time limit, the
// name lookup) and the exchange that carries them, httpExchange unless a
// test stands in. Each request sets its own body mode and cap.
struct MetadataClient {
  HttpOptions options;
  HttpExchangeFunction exchange = httpExchange;

  // A client of httpExchange with the given overall limit per request.
  static MetadataClient withLimit(std::chrono::milliseconds limit);

  // One exchange with the client's options, the body mode and cap given;
  // the body is read for a status 200 answer only.
  HttpResult send(const HttpRequest& request, BodyMode body, size_t maxBody) const;
};

// The longest DigitalOcean, Compute Engine or instance-id body taken; a
// longer one is a failed read.
inline constexpr size_t kMetadataBodyCap = size_t(1) << 20;
// An EC2 item is read to this many bytes; what follows is never read.
inline constexpr size_t kEC2ItemBytes = 32;

inline constexpr std::chrono::milliseconds kInfoClientLimit{1000};
inline constexpr std::chrono::milliseconds kInstanceIdClientLimit{15};

// The client of every probe request, ready from program start (1 s limit).
extern MetadataClient infoClient;
// The client of the instance-id lookup, made by _getMetaDataClient.
extern std::optional<MetadataClient> instanceIdClient;

// instanceIdClient, made on the first call with its 15 ms limit and kept for
// the run.
MetadataClient& _getMetaDataClient();

// Each probe asks its service and, when it recognises its cloud, attaches
// its record to info.ServerInfo (which must be present) and returns true;
// on false info is unchanged.
bool infoGetAWS(SourceInfo& info);
bool infoGetDO(SourceInfo& info);
bool infoGetGCP(SourceInfo& info);

// The EC2 item's first 32 bytes, for a status 200 answer whose first byte
// is not '<'; otherwise (any failure too) the empty text.
std::string infoQueryAWS(const std::string& item);

// The whole body of the Compute Engine item (asked with "Metadata-Flavor:
// Google"), for a status 200 answer of at most 1 MiB; otherwise the empty
// text.
std::string infoQueryGCP(const std::string& item);

// The Amazon EC2 instance id: the body of a status 200 answer within 15 ms,
// at most 1 MiB. Any other answer or failure gives the empty text.
std::string getAwsInstanceId();

// Sends the instance report through send when getAwsInstanceId gives an
// id; does nothing otherwise.
void report_instance(const std::function<void(const std::string&)>& send);
// The same through SendAgentInstanceReport.
void report_instance();

}  // namespace qv
