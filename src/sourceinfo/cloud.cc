#include "sourceinfo/cloud.h"

#include <utility>

#include "runtime/report_sender.h"
#include "sourceinfo/metadata_json.h"

namespace qv {

MetadataEndpoints metadataEndpoints;

MetadataClient MetadataClient::withLimit(std::chrono::milliseconds limit) {
  MetadataClient c;
  c.options.deadline = limit;
  return c;
}

MetadataClient infoClient = MetadataClient::withLimit(kInfoClientLimit);

std::optional<MetadataClient> instanceIdClient;

HttpResult MetadataClient::send(const HttpRequest& request, BodyMode body, size_t maxBody) const {
  HttpOptions o = options;
  o.body = body;
  o.maxBody = maxBody;
  // Only a status 200 answer is used: any other body is left unread, so a
  // long or endless error page costs nothing.
  o.bodyFor = [](int status) { return status == 200; };
  return exchange(request, o);
}

MetadataClient& _getMetaDataClient() {
  if (!instanceIdClient) instanceIdClient = MetadataClient::withLimit(kInstanceIdClientLimit);
  return *instanceIdClient;
}

namespace {

HttpRequest getFrom(const MetadataEndpoint& endpoint, std::string target) {
  HttpRequest r;
  r.method = "GET";
  r.host = endpoint.host;
  r.port = endpoint.port;
  r.target = std::move(target);
  return r;
}

// The body of a status 200 answer read without failure, or nothing.
std::optional<std::string> okBody(HttpResult result) {
  if (result.err || result.status != 200) return std::nullopt;
  return std::move(result.body);
}

// The part after the last '/': the whole text when it holds none, the
// empty text when it ends with one.
std::string lastPathPart(const std::string& text) {
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

DOInfo doInfoOf(const MetadataDigitalOcean& md) {
  DOInfo out;
  if (md.DropletID > 0) out.DropletID = md.DropletID;
  out.Region = md.Region;
  // Only the first public interface describes the droplet's own addresses.
  if (!md.Interfaces.Public.empty()) {
    const MDDOPublic& first = md.Interfaces.Public.front();
    if (!first.IPv4.IP.empty()) out.PublicIPs.push_back(first.IPv4.IP);
    if (!first.IPv6.IP.empty()) out.PublicIPs.push_back(first.IPv6.IP);
    out.AnchorIP = first.Anchor.IP;
  }
  out.FloatingIP = md.FloatingIP.IPv4.IP;
  out.Tags = md.Tags;
  return out;
}

}  // namespace

std::string infoQueryAWS(const std::string& item) {
  HttpRequest r = getFrom(metadataEndpoints.ec2, "/latest/meta-data/" + item);
  std::optional<std::string> body = okBody(infoClient.send(r, BodyMode::prefix, kEC2ItemBytes));
  // A service that does not know the item may answer with an HTML page.
  if (!body || body->starts_with('<')) return std::string();
  return std::move(*body);
}

bool infoGetAWS(SourceInfo& info) {
  AWSInfo aws;
  aws.InstanceID = infoQueryAWS("instance-id");
  if (aws.InstanceID.empty()) return false;
  aws.InstanceType = infoQueryAWS("instance-type");
  if (aws.InstanceType.empty()) return false;
  aws.AZ = infoQueryAWS("placement/availability-zone");
  if (aws.AZ.empty()) return false;
  std::string publicIPv4 = infoQueryAWS("public-ipv4");
  if (publicIPv4.empty()) return false;
  aws.PublicIPs.push_back(std::move(publicIPv4));
  info.ServerInfo->AWSInfo = std::move(aws);
  return true;
}

bool infoGetDO(SourceInfo& info) {
  HttpRequest r = getFrom(metadataEndpoints.ec2, "/metadata/v1.json");
  std::optional<std::string> body = okBody(infoClient.send(r, BodyMode::keep, kMetadataBodyCap));
  if (!body) return false;
  MetadataDigitalOcean md;
  if (decodeMetadataDigitalOcean(*body, md)) return false;
  info.ServerInfo->DOInfo = doInfoOf(md);
  return true;
}

std::string infoQueryGCP(const std::string& item) {
  HttpRequest r = getFrom(metadataEndpoints.gcp, "/computeMetadata/v1/" + item);
  r.headers.emplace_back("Metadata-Flavor", "Google");
  std::optional<std::string> body = okBody(infoClient.send(r, BodyMode::keep, kMetadataBodyCap));
  return body ? std::move(*body) : std::string();
}

bool infoGetGCP(SourceInfo& info) {
  GCPInfo gcp;
  gcp.ProjectID = infoQueryGCP("project/project-id");
  if (gcp.ProjectID.empty()) return false;
  std::string zone = infoQueryGCP("instance/zone");
  if (zone.empty()) return false;
  gcp.Zone = lastPathPart(zone);
  gcp.CPUPlatform = infoQueryGCP("instance/cpu-platform");  // optional
  std::string interfaces = infoQueryGCP("instance/network-interfaces/?recursive=true");
  if (interfaces.empty()) return false;
  std::vector<MDGCPAC> list;
  if (decodeGCPInterfaces(interfaces, list)) return false;
  for (const MDGCPAC& intf : list) {
    for (const MDGCPAccessConfig& ac : intf.AccessConfigs) {
      if (!ac.ExternalIP.empty()) gcp.PublicIPs.push_back(ac.ExternalIP);
    }
  }
  info.ServerInfo->GCPInfo = std::move(gcp);
  return true;
}

std::string getAwsInstanceId() {
  HttpRequest r = getFrom(metadataEndpoints.ec2, "/latest/meta-data/instance-id");
  r.closeAfter = true;  // the 15 ms client keeps no connection for later
  // Only a status 200 answer names the instance: a 403 or 404 page from
  // whatever else answers this address is not an identity.
  std::optional<std::string> body =
      okBody(_getMetaDataClient().send(r, BodyMode::keep, kMetadataBodyCap));
  return body ? std::move(*body) : std::string();
}

void report_instance(const std::function<void(const std::string&)>& send) {
  std::string id = getAwsInstanceId();
  if (!id.empty()) send(id);
}

void report_instance() { report_instance(SendAgentInstanceReport); }

}  // namespace qv
