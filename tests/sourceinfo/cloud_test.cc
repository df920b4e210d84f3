/*
 * Tests the cloud metadata probes that fill SourceInfo's ServerInfo with EC2, DigitalOcean or
 * Compute Engine details, and the lookup of the EC2 instance id. CloudTest replaces the HTTP
 * exchange of the info client and of the lazily made instance-id client with FakeMetadata, which
 * answers by endpoint and path and records every request with its options, so tests check both the
 * results and exactly which requests were made. CloudStandIn keeps a client made by
 * MetadataClient::withLimit and points the endpoints at two local test HTTP servers, to cover
 * deadlines, redirects, proxies, interim answers and endless or oversized bodies. Both fixtures
 * save the global endpoints and clients in SetUp and restore them in TearDown.
 */
#include "sourceinfo/cloud.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sourceinfo/server_info.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ports that nothing asks: the fake exchange answers in their place.
constexpr uint16_t kEC2Port = 18001;
// FakeMetadata tells the endpoints apart only by port, so the two must differ.
constexpr uint16_t kGCPPort = 18002;

// One canned answer, given to the code the way the client would give it.
struct Canned {
  // A canned answer defaults to an empty 200 that arrives and reads cleanly.
  int status = 200;
  std::string body = "";
  bool noAnswer = false;   // fails before a status (no connection, deadline)
  bool bodyFails = false;  // the status arrives, the body's reading fails
};

struct Seen {
  std::string where;  // "ec2 /latest/meta-data/instance-id"
  // The request and options exactly as passed to the exchange, so tests can check the method,
  // headers, closeAfter, body mode, cap and deadline.
  HttpRequest request;
  HttpOptions options;
};

// Stands in for the HTTP exchange: answers by endpoint and target, applies
// the body mode as the client does, and records every request. A target
// without an answer gets the 404 page EC2 gives for an unknown item.
class FakeMetadata {
 public:
  // A later answer for the same key replaces the earlier one. Tests rely on this to break one item
  // after answerAllEC2Items.
  void answer(const std::string& where, Canned c) { answers_[where] = std::move(c); }

  // The returned function captures this, so the FakeMetadata must outlive every client it is
  // installed in. CloudTest's TearDown restores the saved clients while fake_ is still alive.
  HttpExchangeFunction exchange() {
    return [this](const HttpRequest& r, const HttpOptions& o) { return respond(r, o); };
  }

  const std::vector<Seen>& seen() const { return seen_; }
  // Returns only the "where" keys of the recorded requests, in the order they were made.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const Seen& s : seen_) out.push_back(s.where);
    return out;
  }

 private:
  HttpResult respond(const HttpRequest& r, const HttpOptions& o) {
    // For example, port 18001 with target /latest/meta-data/instance-id gives "ec2
    // /latest/meta-data/instance-id". Any other port gives "other " plus the target.
    std::string where = (r.port == kEC2Port ? "ec2 " : r.port == kGCPPort ? "gcp " : "other ") + r.target;
    // The request is recorded before it is answered, so failed requests also appear in seen().
    seen_.push_back({where, r, o});
    auto it = answers_.find(where);
    // An unset target gets a 404 with a short XML page.
    Canned c = it != answers_.end() ? it->second : Canned{404, "<?xml version=\"1.0\"?><Error/>"};
    HttpResult out;
    // With noAnswer there is no status at all, only an error.
    if (c.noAnswer) {
      out.err = Error::of("no answer from 127.0.0.1 within 1s");
      return out;
    }
    out.gotStatus = true;
    out.status = c.status;
    out.statusText = std::to_string(c.status);
    // When bodyFor refuses the status, the result has that status but no body and no error.
    // bodyFails is then never reached.
    if (o.bodyFor && !o.bodyFor(c.status)) return out;  // closed unread
    if (c.bodyFails) {
      out.err = Error::of("read: connection reset by peer");
      return out;
    }
    // discard leaves the body empty. keep fails when the body is longer than maxBody, so exactly
    // maxBody bytes still pass. prefix keeps the first maxBody bytes: a 40-byte body with maxBody
    // 32 gives 32 bytes and no error.
    switch (o.body) {
      case BodyMode::discard:
        break;
      case BodyMode::keep:
        if (c.body.size() > o.maxBody) {
          out.err = Error::of("body longer than " + std::to_string(o.maxBody));
          return out;
        }
        out.body = c.body;
        break;
      case BodyMode::prefix:
        out.body = c.body.substr(0, o.maxBody);
        break;
    }
    return out;
  }

  // Canned answers keyed by the same "where" text that respond builds.
  std::map<std::string, Canned> answers_;
  // Every request in arrival order, including the ones that failed.
  std::vector<Seen> seen_;
};

// Every test points the endpoints away from the real services and puts the
// program-level clients back afterwards.
class CloudTest : public testing::Test {
 protected:
  // Both clients get the fake's exchange. After the reset, _getMetaDataClient() makes a fresh
  // instance-id client, which is then given the fake. The hostname "web1" lets expectUntouched see
  // that a failed probe changed nothing.
  void SetUp() override {
    savedEndpoints_ = metadataEndpoints;
    savedInfoClient_ = infoClient;
    savedIdClient_ = instanceIdClient;
    metadataEndpoints.ec2 = {"127.0.0.1", kEC2Port};
    metadataEndpoints.gcp = {"127.0.0.1", kGCPPort};
    infoClient.exchange = fake_.exchange();
    instanceIdClient.reset();
    _getMetaDataClient().exchange = fake_.exchange();
    info_.ServerInfo.emplace();
    info_.ServerInfo->Hostname = "web1";
  }
  // Restores the globals before fake_ is destroyed, so no restored client is left holding the
  // fake's exchange.
  void TearDown() override {
    metadataEndpoints = savedEndpoints_;
    infoClient = savedInfoClient_;
    instanceIdClient = savedIdClient_;
  }

  // A server description untouched by a failed probe.
  void expectUntouched() const {
    ASSERT_TRUE(info_.ServerInfo);
    EXPECT_EQ(info_.ServerInfo->Hostname, "web1");
    EXPECT_FALSE(info_.ServerInfo->AWSInfo);
    EXPECT_FALSE(info_.ServerInfo->DOInfo);
    EXPECT_FALSE(info_.ServerInfo->GCPInfo);
  }

  // Keys an EC2 item under its meta-data path, e.g. "instance-type" becomes "ec2
  // /latest/meta-data/instance-type".
  void answerEC2(const std::string& item, Canned c) {
    fake_.answer("ec2 /latest/meta-data/" + item, std::move(c));
  }
  // All four items the EC2 probe needs. Tests override one of them to make it fail.
  void answerAllEC2Items() {
    answerEC2("instance-id", {200, "i-0123456789abcdef0"});
    answerEC2("instance-type", {200, "t3.micro"});
    answerEC2("placement/availability-zone", {200, "eu-west-1a"});
    answerEC2("public-ipv4", {200, "203.0.113.7"});
  }
  // Keys a Compute Engine item under /computeMetadata/v1/.
  void answerGCP(const std::string& item, Canned c) {
    fake_.answer("gcp /computeMetadata/v1/" + item, std::move(c));
  }

  FakeMetadata fake_;
  SourceInfo info_;

 private:
  MetadataEndpoints savedEndpoints_;
  MetadataClient savedInfoClient_;
  std::optional<MetadataClient> savedIdClient_;
};

// A string of n copies of c, used to build bodies of exact sizes.
std::string text(size_t n, char c = 'x') { return std::string(n, c); }

// Listed in the order the EC2 probe asks for them, which the tests compare request by request.
const char* const kEC2Items[] = {"instance-id", "instance-type", "placement/availability-zone",
                                 "public-ipv4"};

// ---- Amazon EC2 ----

TEST(CloudDefaults, RealEndpointsAndLimits) {
  MetadataEndpoints real;
  EXPECT_EQ(real.ec2.host, "169.254.169.254");
  EXPECT_EQ(real.ec2.port, 80);
  EXPECT_EQ(real.gcp.host, "metadata.google.internal");
  EXPECT_EQ(real.gcp.port, 80);
  EXPECT_EQ(infoClient.options.deadline, 1000ms);
  // target<>() yields a pointer only when the stored callable is a plain function pointer of
  // exactly this type. It must then point at httpExchange.
  auto* fn = infoClient.exchange.target<HttpResult (*)(const HttpRequest&, const HttpOptions&)>();
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(*fn, &httpExchange);
}

// Each of the four items is asked once, in kEC2Items order, with GET, no extra headers and the
// connection kept open. The body is read in prefix mode up to 32 bytes, with a 1 s deadline.
TEST_F(CloudTest, EC2AnsweringAllFourItemsGivesAWSInfo) {
  answerAllEC2Items();
  ASSERT_TRUE(infoGetAWS(info_));
  ASSERT_TRUE(info_.ServerInfo->AWSInfo);
  const AWSInfo& aws = *info_.ServerInfo->AWSInfo;
  EXPECT_EQ(aws.InstanceID, "i-0123456789abcdef0");
  EXPECT_EQ(aws.InstanceType, "t3.micro");
  EXPECT_EQ(aws.AZ, "eu-west-1a");
  // The single public-ipv4 answer becomes the one entry of PublicIPs.
  EXPECT_EQ(aws.PublicIPs, std::vector<std::string>{"203.0.113.7"});
  EXPECT_FALSE(info_.ServerInfo->DOInfo);
  EXPECT_EQ(info_.ServerInfo->Hostname, "web1");

  ASSERT_EQ(fake_.seen().size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    const Seen& s = fake_.seen()[i];
    EXPECT_EQ(s.where, std::string("ec2 /latest/meta-data/") + kEC2Items[i]);
    EXPECT_EQ(s.request.method, "GET");
    EXPECT_EQ(s.request.host, "127.0.0.1");
    EXPECT_TRUE(s.request.headers.empty());
    EXPECT_FALSE(s.request.closeAfter);
    EXPECT_EQ(s.options.body, BodyMode::prefix);
    EXPECT_EQ(s.options.maxBody, 32u);
    EXPECT_EQ(s.options.deadline, 1000ms);
  }
}

struct AWSFailure {
  const char* name;
  size_t item;  // index into kEC2Items of the item that fails
  Canned answer;
};

// An item fails when it yields no usable bytes: a 404 page, a 200 page starting with "<", an empty
// 200, no answer, a failing body, a redirect or a server error. item indexes kEC2Items.
const AWSFailure kAWSFailures[] = {
    {"no_public_ipv4", 3, {404, "<?xml version=\"1.0\"?><Error>Not Found</Error>"}},
    {"html_page_with_200", 0, {200, "<html><body>Welcome</body></html>"}},
    {"empty_type", 1, {200, ""}},
    {"zone_without_answer", 2, {.noAnswer = true}},
    {"zone_body_fails", 2, {.bodyFails = true}},
    {"redirect_is_not_followed", 0, {301, ""}},
    {"server_error", 1, {500, "Internal Server Error"}},
};

class EC2Probe : public CloudTest, public testing::WithParamInterface<AWSFailure> {};

// When item c.item fails, the probe returns false after c.item + 1 requests. For example, item 2
// fails the zone, so instance-id, instance-type and the zone are asked and public-ipv4 is not.
TEST_P(EC2Probe, FirstItemWithoutBytesEndsTheProbe) {
  const AWSFailure& c = GetParam();
  answerAllEC2Items();
  answerEC2(kEC2Items[c.item], c.answer);
  EXPECT_FALSE(infoGetAWS(info_));
  expectUntouched();
  // The items after the failing one are not asked.
  EXPECT_EQ(fake_.seen().size(), c.item + 1);
}

INSTANTIATE_TEST_SUITE_P(All, EC2Probe, testing::ValuesIn(kAWSFailures),
                         [](const auto& i) { return std::string(i.param.name); });

struct ItemCase {
  const char* name;
  std::string body;
  std::string want;
};

// Bodies are cut to 32 bytes and kept as sent, blanks and newlines included. A body whose first
// byte is "<" gives an empty result, whatever its length, while a "<" later in the body does not.
const ItemCase kItemCases[] = {
    {"forty_bytes_cut", text(32, 'a') + text(8, 'b'), text(32, 'a')},
    {"thirty_six_bytes_cut", text(36, 'c'), text(32, 'c')},
    {"exactly_thirty_two", text(32, 'd'), text(32, 'd')},
    {"taken_without_trimming", " t3.micro\n", " t3.micro\n"},
    {"angle_not_first", " <html>", " <html>"},
    {"lone_angle", "<", ""},
    {"long_html_page", "<!DOCTYPE html>" + text(100), ""},
};

class EC2Item : public CloudTest, public testing::WithParamInterface<ItemCase> {};

// infoQueryAWS asks for one item and returns its text, or an empty string when it has none.
TEST_P(EC2Item, ReadsAtMost32BytesAndRefusesHtml) {
  const ItemCase& c = GetParam();
  answerEC2("instance-type", {200, c.body});
  EXPECT_EQ(infoQueryAWS("instance-type"), c.want);
}

INSTANTIATE_TEST_SUITE_P(All, EC2Item, testing::ValuesIn(kItemCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- DigitalOcean ----

const char* kDroplet = R"({"droplet_id":2756294,"hostname":"sample","region":"nyc3",
  "interfaces":{"public":[{"ipv4":{"ip_address":"104.131.20.105"},
    "ipv6":{"ip_address":"2604:a880:800:10::17d:2001"},"anchor_ipv4":{"ip_address":"10.17.0.5"}}],
    "private":[{"ipv4":{"ip_address":"10.132.255.113"}}]},
  "floating_ip":{"ipv4":{"active":true,"ip_address":"45.55.96.47"}},"tags":["web","frontend"]})";

// The DigitalOcean document is asked from the EC2 endpoint at /metadata/v1.json, in a single
// request, and kept whole up to 1 MiB.
TEST_F(CloudTest, DigitalOceanDocumentGivesDOInfo) {
  fake_.answer("ec2 /metadata/v1.json", {200, kDroplet});
  ASSERT_TRUE(infoGetDO(info_));
  ASSERT_TRUE(info_.ServerInfo->DOInfo);
  const DOInfo& d = *info_.ServerInfo->DOInfo;
  EXPECT_EQ(d.DropletID, 2756294);
  EXPECT_EQ(d.Region, "nyc3");
  // The public IPs are the ipv4 and then the ipv6 address of the first public interface. The
  // private interface is not used.
  EXPECT_EQ(d.PublicIPs, (std::vector<std::string>{"104.131.20.105", "2604:a880:800:10::17d:2001"}));
  EXPECT_EQ(d.AnchorIP, "10.17.0.5");
  EXPECT_EQ(d.FloatingIP, "45.55.96.47");
  EXPECT_EQ(d.Tags, (std::vector<std::string>{"web", "frontend"}));
  EXPECT_FALSE(info_.ServerInfo->AWSInfo);

  ASSERT_EQ(fake_.seen().size(), 1u);
  const Seen& s = fake_.seen()[0];
  EXPECT_EQ(s.request.method, "GET");
  EXPECT_TRUE(s.request.headers.empty());
  EXPECT_EQ(s.options.body, BodyMode::keep);
  EXPECT_EQ(s.options.maxBody, size_t(1) << 20);
  EXPECT_EQ(s.options.deadline, 1000ms);
}

struct DOCase {
  const char* name;
  Canned answer;
  bool ok;
  int64_t dropletId = 0;
  std::vector<std::string> publicIPs = {};
  std::string anchor = "";
};

// A valid document of exactly n bytes.
std::string paddedDocument(size_t n) {
  // The object is 14 bytes and is padded with blanks, so n must be at least 14. For example, n =
  // 20 adds 6 blanks.
  std::string doc = "{\"region\":\"x\"}";
  return doc + std::string(n - doc.size(), ' ');
}

// Any document that decodes as JSON counts, even {}. Only the first public interface supplies IPs
// and the anchor. droplet_id must be a JSON integer that fits int64: text, an exponent, a fraction
// or 2^63 fail the whole document. 0 passes, and -3 is accepted but leaves DropletID at 0. A
// non-200 status, a redirect, no answer, a failing body or more than 1 MiB fails, while exactly 1
// MiB passes.
const DOCase kDOCases[] = {
    {"empty_object_still_attached", {200, "{}"}, true},
    {"two_public_entries_first_only",
     {200, R"({"interfaces":{"public":[
        {"ipv4":{"ip_address":"1.1.1.1"},"ipv6":{"ip_address":"::1:1"},"anchor_ipv4":{"ip_address":"10.0.0.1"}},
        {"ipv4":{"ip_address":"2.2.2.2"},"ipv6":{"ip_address":"::2:2"},"anchor_ipv4":{"ip_address":"10.0.0.2"}}]}})"},
     true, 0, {"1.1.1.1", "::1:1"}, "10.0.0.1"},
    {"first_entry_ipv6_only",
     {200, R"({"interfaces":{"public":[{"ipv6":{"ip_address":"::1:1"}},{"ipv4":{"ip_address":"2.2.2.2"}}]}})"},
     true, 0, {"::1:1"}},
    {"empty_public_list", {200, R"({"interfaces":{"public":[]},"droplet_id":5})"}, true, 5},
    {"droplet_id_zero", {200, R"({"droplet_id":0})"}, true, 0},
    {"droplet_id_negative", {200, R"({"droplet_id":-3})"}, true, 0},
    {"droplet_id_as_text", {200, R"({"droplet_id":"2756294"})"}, false},
    {"droplet_id_1e3", {200, R"({"droplet_id":1e3})"}, false},
    {"droplet_id_2_5", {200, R"({"droplet_id":2.5})"}, false},
    {"droplet_id_2_pow_63", {200, R"({"droplet_id":9223372036854775808})"}, false},
    {"not_json", {200, "<html>droplet</html>"}, false},
    {"empty_body", {200, ""}, false},
    {"status_404_with_document", {404, "{}"}, false},
    {"redirect_is_not_followed", {302, "{}"}, false},
    {"no_answer", {.noAnswer = true}, false},
    {"body_fails", {.bodyFails = true}, false},
    {"exactly_1_MiB", {200, paddedDocument(size_t(1) << 20)}, true},
    {"over_1_MiB", {200, paddedDocument((size_t(1) << 20) + 1)}, false},
};

class DOProbe : public CloudTest, public testing::WithParamInterface<DOCase> {};

// On failure the server description must be left exactly as it was. On success only the fields
// named in the row are compared.
TEST_P(DOProbe, AnyDocumentThatDecodesIsDigitalOcean) {
  const DOCase& c = GetParam();
  fake_.answer("ec2 /metadata/v1.json", c.answer);
  ASSERT_EQ(infoGetDO(info_), c.ok);
  if (!c.ok) {
    expectUntouched();
    return;
  }
  ASSERT_TRUE(info_.ServerInfo->DOInfo);
  const DOInfo& d = *info_.ServerInfo->DOInfo;
  EXPECT_EQ(d.DropletID, c.dropletId);
  EXPECT_EQ(d.PublicIPs, c.publicIPs);
  EXPECT_EQ(d.AnchorIP, c.anchor);
}

INSTANTIATE_TEST_SUITE_P(All, DOProbe, testing::ValuesIn(kDOCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- Google Compute Engine ----

const char* kInterfaces = R"([
  {"accessConfigs":[{"externalIp":"35.195.1.2","type":"ONE_TO_ONE_NAT"},{"externalIp":""}],
   "ip":"10.132.0.2"},
  {"ip":"10.10.0.2"},
  {"accessConfigs":[{"externalIp":"34.1.1.1"}]}])";

// The order in which the Compute Engine probe asks. The network-interfaces item is asked
// recursively.
const char* const kGCPItems[] = {"project/project-id", "instance/zone", "instance/cpu-platform",
                                 "instance/network-interfaces/?recursive=true"};

// Every request carries "Metadata-Flavor: Google". The zone is reduced to its last path part. The
// public IPs collect every non-empty externalIp across all interfaces and access configs, in
// order, so the empty one and the interface without configs add nothing.
TEST_F(CloudTest, ComputeEngineAnswersGiveGCPInfo) {
  answerGCP("project/project-id", {200, "my-project-42"});
  answerGCP("instance/zone", {200, "projects/42/zones/europe-west1-b"});
  answerGCP("instance/cpu-platform", {200, "Intel Broadwell"});
  answerGCP("instance/network-interfaces/?recursive=true", {200, kInterfaces});
  ASSERT_TRUE(infoGetGCP(info_));
  ASSERT_TRUE(info_.ServerInfo->GCPInfo);
  const GCPInfo& g = *info_.ServerInfo->GCPInfo;
  EXPECT_EQ(g.ProjectID, "my-project-42");
  EXPECT_EQ(g.Zone, "europe-west1-b");
  EXPECT_EQ(g.CPUPlatform, "Intel Broadwell");
  EXPECT_EQ(g.PublicIPs, (std::vector<std::string>{"35.195.1.2", "34.1.1.1"}));

  ASSERT_EQ(fake_.seen().size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    const Seen& s = fake_.seen()[i];
    EXPECT_EQ(s.where, std::string("gcp /computeMetadata/v1/") + kGCPItems[i]);
    EXPECT_EQ(s.request.method, "GET");
    EXPECT_EQ(s.request.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Metadata-Flavor", "Google"}}));
    EXPECT_EQ(s.options.body, BodyMode::keep);
    EXPECT_EQ(s.options.maxBody, size_t(1) << 20);
    EXPECT_EQ(s.options.deadline, 1000ms);
  }
}

// asked counts the requests made, which shows where the probe stopped.
struct GCPCase {
  const char* name;
  Canned zone;
  Canned cpu;
  Canned interfaces;
  bool ok;
  size_t asked;  // requests made
  std::string wantZone = "";
  std::string wantCPU = "";
  std::vector<std::string> wantIPs = {};
};

const Canned kZone{200, "projects/42/zones/us-central1-f"};
const Canned kCPU{200, "AMD Rome"};
const Canned kOneInterface{200, R"([{"accessConfigs":[{"externalIp":"34.2.2.2"}]}])"};

// Project id, zone and interfaces are required, while cpu-platform may fail and then leaves
// CPUPlatform empty. A bad zone stops the probe after 2 requests (project id, zone). A bad
// interfaces answer is only known after all 4. The zone is the text after its last "/", the whole
// text if there is no slash, and empty after a trailing slash. The interfaces must decode as a
// JSON array, but an empty one, or one without external IPs, still counts.
const GCPCase kGCPCases[] = {
    {"zone_last_part", kZone, kCPU, kOneInterface, true, 4, "us-central1-f", "AMD Rome", {"34.2.2.2"}},
    {"zone_without_slash", {200, "us-central1-f"}, kCPU, kOneInterface, true, 4, "us-central1-f",
     "AMD Rome", {"34.2.2.2"}},
    {"zone_trailing_slash_is_empty", {200, "projects/42/zones/"}, kCPU, kOneInterface, true, 4, "",
     "AMD Rome", {"34.2.2.2"}},
    {"cpu_platform_404_still_recognised", kZone, {404, "Not Found"}, kOneInterface, true, 4,
     "us-central1-f", "", {"34.2.2.2"}},
    {"cpu_platform_no_answer", kZone, {.noAnswer = true}, kOneInterface, true, 4, "us-central1-f",
     "", {"34.2.2.2"}},
    {"no_external_ips", kZone, kCPU,
     {200, R"([{"accessConfigs":[]},{"accessConfigs":[{"externalIp":""},{"type":"x"}]},{}])"}, true,
     4, "us-central1-f", "AMD Rome"},
    {"empty_interface_list", kZone, kCPU, {200, "[]"}, true, 4, "us-central1-f", "AMD Rome"},
    {"interfaces_not_json", kZone, kCPU, {200, "eth0 10.128.0.2"}, false, 4},
    {"interfaces_an_object", kZone, kCPU, {200, "{\"accessConfigs\":[]}"}, false, 4},
    {"interfaces_empty", kZone, kCPU, {200, ""}, false, 4},
    {"interfaces_404", kZone, kCPU, {404, "[]"}, false, 4},
    {"interfaces_over_1_MiB", kZone, kCPU, {200, "[" + text(size_t(1) << 20, ' ') + "]"}, false, 4},
    {"zone_empty", {200, ""}, kCPU, kOneInterface, false, 2},
    {"zone_redirect_not_followed", {301, "projects/42/zones/a"}, kCPU, kOneInterface, false, 2},
};

class GCPProbe : public CloudTest, public testing::WithParamInterface<GCPCase> {};

TEST_P(GCPProbe, RequiredItemsDecideAndCPUPlatformIsOptional) {
  const GCPCase& c = GetParam();
  answerGCP("project/project-id", {200, "p-1"});
  answerGCP("instance/zone", c.zone);
  answerGCP("instance/cpu-platform", c.cpu);
  answerGCP("instance/network-interfaces/?recursive=true", c.interfaces);
  ASSERT_EQ(infoGetGCP(info_), c.ok);
  EXPECT_EQ(fake_.seen().size(), c.asked);
  if (!c.ok) {
    expectUntouched();
    return;
  }
  ASSERT_TRUE(info_.ServerInfo->GCPInfo);
  const GCPInfo& g = *info_.ServerInfo->GCPInfo;
  EXPECT_EQ(g.ProjectID, "p-1");
  EXPECT_EQ(g.Zone, c.wantZone);
  EXPECT_EQ(g.CPUPlatform, c.wantCPU);
  EXPECT_EQ(g.PublicIPs, c.wantIPs);
}

INSTANTIATE_TEST_SUITE_P(All, GCPProbe, testing::ValuesIn(kGCPCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A project id that is empty, or that gets no answer, ends the probe after its one request. Two
// calls therefore make two requests in all.
TEST_F(CloudTest, ComputeEngineWithoutProjectIdCostsOneRequest) {
  answerGCP("project/project-id", {200, ""});
  EXPECT_FALSE(infoGetGCP(info_));
  fake_.answer("gcp /computeMetadata/v1/project/project-id", {.noAnswer = true});
  EXPECT_FALSE(infoGetGCP(info_));
  EXPECT_EQ(fake_.seen().size(), 2u);
  expectUntouched();
}

// ---- The instance identity ----

TEST_F(CloudTest, MetadataClientIsMadeOnFirstUseWith15Milliseconds) {
  // instanceIdClient stays empty until _getMetaDataClient makes it, with a 15 ms deadline. Later
  // calls return the same object held in the optional, so changes to it persist.
  instanceIdClient.reset();
  MetadataClient& first = _getMetaDataClient();
  ASSERT_TRUE(instanceIdClient);
  EXPECT_EQ(first.options.deadline, 15ms);
  first.exchange = fake_.exchange();
  EXPECT_EQ(&_getMetaDataClient(), &first);
  EXPECT_EQ(&*instanceIdClient, &first);
}

// Unlike the info probes, the id request asks for the connection to close and keeps the whole
// body, up to 1 MiB, in keep mode.
TEST_F(CloudTest, InstanceIdAskedWithConnectionCloseOn15Milliseconds) {
  answerEC2("instance-id", {200, "i-0123456789abcdef0"});
  EXPECT_EQ(getAwsInstanceId(), "i-0123456789abcdef0");
  ASSERT_EQ(fake_.seen().size(), 1u);
  const Seen& s = fake_.seen()[0];
  EXPECT_EQ(s.where, "ec2 /latest/meta-data/instance-id");
  EXPECT_EQ(s.request.method, "GET");
  EXPECT_TRUE(s.request.closeAfter);
  EXPECT_TRUE(s.request.headers.empty());
  EXPECT_EQ(s.options.deadline, 15ms);
  EXPECT_EQ(s.options.body, BodyMode::keep);
  EXPECT_EQ(s.options.maxBody, size_t(1) << 20);
}

struct IdCase {
  const char* name;
  Canned answer;
  std::string want;
};

// Only a status 200 with a non-empty body is an id, and it is kept as sent, newline and lengths
// over 32 included. Any other status, an empty body, no answer, a failing body or a body over 1
// MiB gives an empty id.
const IdCase kIdCases[] = {
    {"status_200", {200, "i-0abc"}, "i-0abc"},
    {"taken_as_it_is", {200, "i-0abc\n"}, "i-0abc\n"},
    {"longer_than_an_item", {200, text(100, 'i')}, text(100, 'i')},
    {"status_404_with_body_is_no_id", {404, "<html>404 Not Found</html>"}, ""},
    {"status_403_with_body_is_no_id", {403, "Forbidden"}, ""},
    {"redirect_is_no_id", {302, "i-0abc"}, ""},
    {"empty_body", {200, ""}, ""},
    {"no_answer", {.noAnswer = true}, ""},
    {"body_fails", {.bodyFails = true}, ""},
    {"over_1_MiB", {200, text((size_t(1) << 20) + 1, 'i')}, ""},
};

class InstanceId : public CloudTest, public testing::WithParamInterface<IdCase> {};

// report_instance hands a found id to the given sender exactly once and makes no call when the id
// is empty.
TEST_P(InstanceId, OnlyAStatus200BodyIsAnId) {
  const IdCase& c = GetParam();
  answerEC2("instance-id", c.answer);
  EXPECT_EQ(getAwsInstanceId(), c.want);

  std::vector<std::string> sent;
  report_instance([&](const std::string& id) { sent.push_back(id); });
  if (c.want.empty())
    EXPECT_TRUE(sent.empty());
  else
    EXPECT_EQ(sent, std::vector<std::string>{c.want});
}

INSTANTIATE_TEST_SUITE_P(All, InstanceId, testing::ValuesIn(kIdCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Each probe fails in a different way, and none of the failures is written to the log.
TEST_F(CloudTest, NoFailureIsLogged) {
  test::LogCapture log;
  answerEC2("instance-id", {.noAnswer = true});
  fake_.answer("ec2 /metadata/v1.json", {200, "{\"droplet_id\":\"x\"}"});
  answerGCP("project/project-id", {500, "oops"});
  EXPECT_FALSE(infoGetAWS(info_));
  EXPECT_FALSE(infoGetDO(info_));
  EXPECT_FALSE(infoGetGCP(info_));
  EXPECT_EQ(getAwsInstanceId(), "");
  report_instance();  // the real sender is never reached without an id
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  expectUntouched();
}

// ---- The order of the probes in the server description ----

TEST_F(CloudTest, ServerDescriptionStopsAtTheFirstCloudRecognised) {
  // getServerInfo tries EC2 first. Once EC2 is recognised, the DigitalOcean document, answered
  // here with {}, is never asked, so every request goes to EC2 item paths.
  answerAllEC2Items();
  fake_.answer("ec2 /metadata/v1.json", {200, "{}"});
  SourceInfo info = getServerInfo();
  ASSERT_TRUE(info.ServerInfo);
  EXPECT_TRUE(info.ServerInfo->AWSInfo);
  EXPECT_FALSE(info.ServerInfo->DOInfo);
  EXPECT_FALSE(info.ServerInfo->GCPInfo);
  for (const std::string& where : fake_.asked()) EXPECT_TRUE(where.starts_with("ec2 /latest/")) << where;
}

// EC2 failing on its last item is followed by one DigitalOcean request and then Compute Engine.
// Both of those meet the fake's default 404, so Compute Engine stops at its project id.
TEST_F(CloudTest, EC2WithoutPublicAddressGoesOnToTheOtherClouds) {
  answerAllEC2Items();
  answerEC2("public-ipv4", {404, "Not Found"});
  SourceInfo info = getServerInfo();
  EXPECT_FALSE(info.ServerInfo->AWSInfo);
  std::vector<std::string> want;
  for (const char* item : kEC2Items) want.push_back(std::string("ec2 /latest/meta-data/") + item);
  want.push_back("ec2 /metadata/v1.json");
  want.push_back("gcp /computeMetadata/v1/project/project-id");
  EXPECT_EQ(fake_.asked(), want);
}

// ---- Against stand-in services on 127.0.0.1 ----

// One answer of a stand-in service.
test::HttpAnswer standIn(std::string body, test::HttpDelivery delivery = test::HttpDelivery::atOnce,
                         int status = 200, std::string reason = "OK") {
  // Delivery mode, status and reason vary per call. The 1 ms interval sets the pace of slow
  // deliveries.
  test::HttpAnswer a;
  a.status = status;
  a.reason = std::move(reason);
  a.body = std::move(body);
  a.delivery = delivery;
  a.interval = 1ms;  // slowly: one byte per millisecond
  a.chunkSize = 65536;
  return a;
}

// An empty 404, sent at once.
test::HttpAnswer notFound() { return standIn("", test::HttpDelivery::atOnce, 404, "Not Found"); }

// Two stand-ins, one for the EC2 and DigitalOcean base and one for Compute
// Engine, with the real HTTP client behind the probes.
class CloudStandIn : public testing::Test {
 protected:
  // Both servers must be up before the endpoints point at them. The info client is replaced by one
  // made with kInfoClientLimit. The instance-id client is reset so each test makes it fresh on
  // first use, with its default deadline.
  void SetUp() override {
    ASSERT_TRUE(ec2_.ok()) << ec2_.error();
    ASSERT_TRUE(gcp_.ok()) << gcp_.error();
    savedEndpoints_ = metadataEndpoints;
    savedInfoClient_ = infoClient;
    savedIdClient_ = instanceIdClient;
    metadataEndpoints.ec2 = {ec2_.host(), uint16_t(ec2_.port())};
    metadataEndpoints.gcp = {gcp_.host(), uint16_t(gcp_.port())};
    infoClient = MetadataClient::withLimit(kInfoClientLimit);
    instanceIdClient.reset();
    info_.ServerInfo.emplace();
  }
  void TearDown() override {
    metadataEndpoints = savedEndpoints_;
    infoClient = savedInfoClient_;
    instanceIdClient = savedIdClient_;
  }

  // Elapsed wall time in seconds as a double, for the time bounds below.
  static double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  test::HttpServer ec2_, gcp_;
  SourceInfo info_;

 private:
  MetadataEndpoints savedEndpoints_;
  MetadataClient savedInfoClient_;
  std::optional<MetadataClient> savedIdClient_;
};

TEST_F(CloudStandIn, ProbesReachTheirServicesDirectlyAndRecogniseThem) {
  // A proxy named in the environment is never used.
  test::HttpServer proxy;
  ASSERT_TRUE(proxy.ok());
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // A client that honoured these variables would connect to the proxy server. That server's
  // connection count must stay zero.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) setenv(name, proxyUrl.c_str(), 1);
  ec2_.setHandler([](const test::HttpRequestSeen& r) {
    test::HttpAnswer a = standIn("");
    // A 40-byte instance id, of which the probe keeps 32.
    if (r.target == "/latest/meta-data/instance-id") a.body = text(32, 'i') + text(8, 'x');
    else if (r.target == "/latest/meta-data/instance-type") a.body = "m5.large";
    else if (r.target == "/latest/meta-data/placement/availability-zone") a.body = "us-east-1b";
    else if (r.target == "/latest/meta-data/public-ipv4") a.body = "198.51.100.4";
    else if (r.target == "/metadata/v1.json") a.body = kDroplet;
    else a = notFound();
    return a;
  });
  gcp_.setHandler([](const test::HttpRequestSeen& r) {
    test::HttpAnswer a = standIn("");
    // Without the Metadata-Flavor header this server refuses with 403, so the probe succeeds only
    // if it sends the header.
    if (r.header("Metadata-Flavor") != "Google") return standIn("", test::HttpDelivery::atOnce, 403, "Forbidden");
    if (r.target == "/computeMetadata/v1/project/project-id") a.body = "p-7";
    else if (r.target == "/computeMetadata/v1/instance/zone") a.body = "projects/7/zones/asia-east1-a";
    else if (r.target == "/computeMetadata/v1/instance/network-interfaces/?recursive=true")
      a.body = kInterfaces;
    else a = notFound();
    return a;
  });

  EXPECT_TRUE(infoGetAWS(info_));
  EXPECT_TRUE(infoGetDO(info_));
  EXPECT_TRUE(infoGetGCP(info_));
  // The variables are cleared before the assertions below, so a failing ASSERT cannot leave them
  // set for later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) unsetenv(name);

  ASSERT_TRUE(info_.ServerInfo->AWSInfo);
  EXPECT_EQ(info_.ServerInfo->AWSInfo->InstanceID, text(32, 'i'));  // 40 bytes cut to 32
  EXPECT_EQ(info_.ServerInfo->AWSInfo->PublicIPs, std::vector<std::string>{"198.51.100.4"});
  ASSERT_TRUE(info_.ServerInfo->DOInfo);
  EXPECT_EQ(info_.ServerInfo->DOInfo->DropletID, 2756294);
  ASSERT_TRUE(info_.ServerInfo->GCPInfo);
  EXPECT_EQ(info_.ServerInfo->GCPInfo->Zone, "asia-east1-a");
  // This server answers cpu-platform with a 404, which leaves the field empty without failing the
  // probe.
  EXPECT_EQ(info_.ServerInfo->GCPInfo->CPUPlatform, "");
  EXPECT_EQ(info_.ServerInfo->GCPInfo->PublicIPs, (std::vector<std::string>{"35.195.1.2", "34.1.1.1"}));
  EXPECT_EQ(proxy.connections(), 0u);
  // Four EC2 items plus the DigitalOcean document on one server, and four Compute Engine requests
  // on the other.
  EXPECT_EQ(ec2_.requests().size(), 5u);
  EXPECT_EQ(gcp_.requests().size(), 4u);
}

TEST_F(CloudStandIn, RedirectIsNotFollowed) {
  test::HttpServer elsewhere;
  ASSERT_TRUE(elsewhere.ok());
  std::string location = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/";
  // The Location points at a third server whose connection count must stay zero.
  test::HttpAnswer moved = standIn("", test::HttpDelivery::atOnce, 301, "Moved Permanently");
  moved.headers = {{"Location", location}};
  ec2_.answerAll(moved);
  gcp_.answerAll(moved);
  EXPECT_FALSE(infoGetAWS(info_));
  EXPECT_FALSE(infoGetDO(info_));
  EXPECT_FALSE(infoGetGCP(info_));
  EXPECT_EQ(getAwsInstanceId(), "");
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST_F(CloudStandIn, SilentServiceFailsEachProbeWithinItsLimit) {
  ec2_.setSilent(true);
  gcp_.setSilent(true);
  struct Probe {
    const char* name;
    bool (*run)(SourceInfo&);
    test::HttpServer* server;
  };
  // EC2 and DigitalOcean share one server, so each probe's count is taken relative to the
  // connections before it.
  const Probe probes[] = {{"ec2", infoGetAWS, &ec2_}, {"do", infoGetDO, &ec2_}, {"gcp", infoGetGCP, &gcp_}};
  for (const Probe& p : probes) {
    size_t before = p.server->connections();
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(p.run(info_)) << p.name;
    EXPECT_LT(secondsSince(start), 4.0) << p.name;
    // A probe stops at its first request that fails.
    EXPECT_EQ(p.server->connections(), before + 1) << p.name;
  }
  Clock::time_point start = Clock::now();
  EXPECT_EQ(getAwsInstanceId(), "");
  // The instance-id lookup is bounded by its own short deadline.
  EXPECT_LT(secondsSince(start), 2.0);
  EXPECT_FALSE(info_.ServerInfo->AWSInfo || info_.ServerInfo->DOInfo || info_.ServerInfo->GCPInfo);
}

TEST_F(CloudStandIn, InstanceIdAnsweredAfter50MillisecondsSendsNoReport) {
  ec2_.setHandler([](const test::HttpRequestSeen&) {
    std::this_thread::sleep_for(50ms);
    return standIn("i-late");
  });
  std::vector<std::string> sent;
  report_instance([&](const std::string& id) { sent.push_back(id); });
  // The 50 ms delay is past the 15 ms deadline, so no id is found and the sender is not called.
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(_getMetaDataClient().options.deadline, 15ms);

  // The same answer within a generous limit is an id, asked with
  // "Connection: close".
  _getMetaDataClient().options.deadline = 5s;
  report_instance([&](const std::string& id) { sent.push_back(id); });
  EXPECT_EQ(sent, std::vector<std::string>{"i-late"});
  std::vector<test::HttpRequestSeen> seen = ec2_.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/latest/meta-data/instance-id");
  EXPECT_EQ(seen.back().header("Connection"), "close");
}

TEST_F(CloudStandIn, InstanceId404WithBodyIsNoId) {
  _getMetaDataClient().options.deadline = 5s;
  // An error page with a body is not an id, and an empty 200 is not either.
  ec2_.answerAll(standIn("<html>not here</html>", test::HttpDelivery::atOnce, 404, "Not Found"));
  EXPECT_EQ(getAwsInstanceId(), "");
  ec2_.answerAll(standIn(""));
  EXPECT_EQ(getAwsInstanceId(), "");
  // The body of an error page is not read: an endless one costs nothing.
  ec2_.answerAll(standIn(text(100000, 'e'), test::HttpDelivery::slowly, 404, "Not Found"));
  Clock::time_point start = Clock::now();
  EXPECT_EQ(getAwsInstanceId(), "");
  // The slow body of the 404 would take far longer than this bound if it were read.
  EXPECT_LT(secondsSince(start), 4.0);
}

TEST_F(CloudStandIn, EC2ItemWhoseBodyNeverEndsAfter32BytesIsStillAnAnswer) {
  // About 100 s of body at one byte per millisecond: never read past 32.
  ec2_.answerAll(standIn(text(100000, 'z'), test::HttpDelivery::slowly));
  Clock::time_point start = Clock::now();
  // Exactly 32 bytes are returned even though the body keeps arriving.
  EXPECT_EQ(infoQueryAWS("instance-type"), text(32, 'z'));
  EXPECT_LT(secondsSince(start), 4.0);
}

TEST_F(CloudStandIn, ItemAnsweredAfterAnInterimAnswerCounts) {
  ec2_.setHandler([](const test::HttpRequestSeen& r) {
    static const std::pair<const char*, const char*> kItems[] = {
        {"/latest/meta-data/instance-id", "i-0c0c0c0c"},
        {"/latest/meta-data/instance-type", "t3.small"},
        {"/latest/meta-data/placement/availability-zone", "eu-central-1c"},
        {"/latest/meta-data/public-ipv4", "198.51.100.9"},
    };
    // Every target, items and 404 alike, gets a 100 Continue before its final answer. The probe
    // must skip it and read the final one.
    test::HttpAnswer a = notFound();
    for (auto [target, body] : kItems)
      if (r.target == target) a = standIn(body);
    a.interim = "HTTP/1.1 100 Continue\r\n\r\n";
    return a;
  });
  ASSERT_TRUE(infoGetAWS(info_));
  ASSERT_TRUE(info_.ServerInfo->AWSInfo);
  EXPECT_EQ(info_.ServerInfo->AWSInfo->InstanceID, "i-0c0c0c0c");
  EXPECT_EQ(info_.ServerInfo->AWSInfo->AZ, "eu-central-1c");
  EXPECT_EQ(info_.ServerInfo->AWSInfo->PublicIPs, std::vector<std::string>{"198.51.100.9"});
}

// Chunk framing without end holds no body byte, so the 1 MiB cap never
// acts; its own limit ends the request at once. The deadline is lifted to
// show it: a client that waited for it would take a minute.
TEST_F(CloudStandIn, DigitalOceanFramingWithoutEndFailsAtOnce) {
  infoClient.options.deadline = 60s;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The first framing is a chunk-size line that never ends. The second is a trailer line, after
  // the last chunk, that never ends. Both keep streaming for 60 s.
  const test::HttpAnswer framings[] = {
      {.raw = head + "1;", .repeat = "e", .repeatFor = 60s},
      {.raw = head + "0\r\nX-Trailer: ", .repeat = "t", .repeatFor = 60s},
  };
  for (const test::HttpAnswer& a : framings) {
    ec2_.answerAll(a);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(infoGetDO(info_)) << a.raw;
    // Ending well inside the 60 s deadline shows the framing limit, not the deadline, stopped the
    // read.
    EXPECT_LT(secondsSince(start), 20.0) << a.raw;
  }
  EXPECT_FALSE(info_.ServerInfo->DOInfo);
}

TEST_F(CloudStandIn, EndlessOrOversizedBodiesFail) {
  // Four times the 1 MiB body cap.
  const std::string big = text(4 << 20, 'q');  // 4 MiB
  struct Case {
    const char* name;
    test::HttpAnswer answer;
  };
  // Over the cap sent at once, chunked, or delimited by closing the connection, plus a slow body
  // that outlasts the deadline.
  const Case cases[] = {
      {"over_cap_at_once", standIn(big)},
      {"over_cap_chunked", standIn(big, test::HttpDelivery::chunked)},
      {"over_cap_until_close", standIn(big, test::HttpDelivery::untilClose)},
      {"never_ends", standIn(text(100000, 'q'), test::HttpDelivery::slowly)},
  };
  // The instance-id client gets 1 s, enough for the oversized bodies to be refused, so the slow
  // body fails on its deadline.
  _getMetaDataClient().options.deadline = 1s;
  for (const Case& c : cases) {
    ec2_.answerAll(c.answer);
    gcp_.answerAll(c.answer);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(infoGetDO(info_)) << c.name;
    // infoQueryGCP returns an empty string when the item's body cannot be had.
    EXPECT_EQ(infoQueryGCP("project/project-id"), "") << c.name;
    EXPECT_EQ(getAwsInstanceId(), "") << c.name;
    // Each of the three requests ends within its 1 s limit.
    EXPECT_LT(secondsSince(start), 8.0) << c.name;
  }
  EXPECT_FALSE(info_.ServerInfo->DOInfo);
}

}  // namespace
}  // namespace qv
