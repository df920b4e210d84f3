#include "runtime/http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "support/http_server.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using test::HttpAnswer;
using test::HttpDelivery;
using test::HttpServer;
using Clock = std::chrono::steady_clock;

HttpRequest postTo(const HttpServer& server, std::string body = "{}") {
  HttpRequest r;
  r.method = "POST";
  r.host = server.host();
  r.port = uint16_t(server.port());
  r.target = "/api/v1/agent/graphs";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  r.closeAfter = true;
  return r;
}

HttpOptions within(milliseconds deadline, BodyMode body = BodyMode::discard, size_t maxBody = 0) {
  HttpOptions o;
  o.deadline = deadline;
  o.body = body;
  o.maxBody = maxBody;
  return o;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(HttpExchange, SendsTheRequestAsStated) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.answerAll({.status = 200, .reason = "OK", .body = "ignored"});
  HttpResult r = httpExchange(postTo(server, R"({"source":"a"})"), within(milliseconds(5000)));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.gotStatus);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.statusText, "200 OK");
  EXPECT_EQ(r.body, "");  // discarded

  ASSERT_EQ(server.requests().size(), 1u);
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/v1/agent/graphs");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.body, R"({"source":"a"})");
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Content-Length"), "14");
  EXPECT_EQ(seen.header("Connection"), "close");
  EXPECT_EQ(seen.headerCount("Host"), 1u);
  EXPECT_FALSE(seen.header("Transfer-Encoding"));
  EXPECT_FALSE(seen.header("User-Agent"));
}

TEST(HttpExchange, GetCarriesItsHeadersAndNoBody) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  HttpRequest req;
  req.host = server.host();
  req.port = uint16_t(server.port());
  req.target = "/computeMetadata/v1/project/project-id";
  req.headers = {{"Metadata-Flavor", "Google"}};
  HttpResult r = httpExchange(req, within(milliseconds(5000)));
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_TRUE(server.waitForRequests(1));
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/computeMetadata/v1/project/project-id");
  EXPECT_EQ(seen.header("Metadata-Flavor"), "Google");
  EXPECT_FALSE(seen.header("Content-Length"));
  EXPECT_FALSE(seen.header("Connection"));
}

// The status text is the status line after "HTTP/1.1 ", as the server sent it.
struct StatusCase {
  const char* name;
  int status;
  const char* reason;
  const char* want;
};
const StatusCase kStatusCases[] = {
    {"ok", 200, "OK", "200 OK"},
    {"reason_of_its_own", 500, "Kaput Today", "500 Kaput Today"},
    {"no_reason_phrase", 500, "", "500"},
    {"created", 201, "Created", "201 Created"},
    {"no_content", 204, "No Content", "204 No Content"},
    {"not_found", 404, "Not Found", "404 Not Found"},
    {"unusual_code", 599, "Odd", "599 Odd"},
};
class StatusText : public testing::TestWithParam<StatusCase> {};
TEST_P(StatusText, IsTheStatusLineAfterTheVersion) {
  const StatusCase& c = GetParam();
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.answerAll({.status = c.status, .reason = c.reason, .body = c.status == 204 ? "" : "x"});
  HttpResult r = httpExchange(postTo(server), within(milliseconds(5000)));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.statusText, c.want);
}
INSTANTIATE_TEST_SUITE_P(All, StatusText, testing::ValuesIn(kStatusCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HttpExchange, FollowsNoRedirect) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.answerAll({.status = 302,
                    .reason = "Found",
                    .headers = {{"Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/elsewhere"}}});
  HttpResult r = httpExchange(postTo(server), within(milliseconds(5000)));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.statusText, "302 Found");
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpExchange, BodyModes) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  std::string big(9 << 20, 'b');  // beyond the parser's default limit of 8 MB
  server.answerAll({.body = big});
  HttpResult r = httpExchange(postTo(server), within(milliseconds(20000)));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, "");

  server.answerAll({.body = std::string(4000, 'c') + "end", .delivery = HttpDelivery::chunked, .chunkSize = 1000});
  r = httpExchange(postTo(server), within(milliseconds(5000), BodyMode::keep, 1 << 20));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, std::string(4000, 'c') + "end");

  server.answerAll({.body = "up to the close", .delivery = HttpDelivery::untilClose});
  r = httpExchange(postTo(server), within(milliseconds(5000), BodyMode::keep, 1 << 20));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, "up to the close");

  // A prefix is cut where asked; the rest is never read.
  server.answerAll({.body = std::string(32, 'i') + "12345678"});
  r = httpExchange(postTo(server), within(milliseconds(5000), BodyMode::prefix, 32));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, std::string(32, 'i'));
  server.answerAll({.body = "i-0abc"});
  r = httpExchange(postTo(server), within(milliseconds(5000), BodyMode::prefix, 32));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, "i-0abc");

  // A kept body over its cap is a failed read after the status.
  server.answerAll({.body = std::string(1001, 'k'), .delivery = HttpDelivery::chunked, .chunkSize = 300});
  r = httpExchange(postTo(server), within(milliseconds(5000), BodyMode::keep, 1000));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.gotStatus);
  EXPECT_NE(r.err.text().find("longer than 1000 bytes"), std::string::npos) << r.err.text();
  EXPECT_EQ(r.body, "");
}

TEST(HttpExchange, BodyOfAnUnwantedStatusIsLeftUnread) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // Read, this body would take far longer than the deadline.
  server.answerAll({.status = 500,
                    .reason = "Kaput Today",
                    .body = "0123456789",
                    .delivery = HttpDelivery::slowly,
                    .interval = milliseconds(1000)});
  HttpOptions o = within(milliseconds(3000), BodyMode::keep, 1 << 20);
  o.bodyFor = [](int status) { return status == 200; };
  HttpResult r = httpExchange(postTo(server), o);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.statusText, "500 Kaput Today");
  EXPECT_EQ(r.body, "");
}

// Failures before the status: gotStatus stays false.
struct EarlyCase {
  const char* name;
  HttpAnswer answer;
  const char* wantText;  // part of the error's text
};
const EarlyCase kEarlyCases[] = {
    {"reset_after_request", {.delivery = HttpDelivery::reset}, "read 127.0.0.1:"},
    {"closed_without_answer", {.delivery = HttpDelivery::close}, "read 127.0.0.1:"},
    {"no_http_answer", {.raw = "HELLO THERE\r\n\r\n"}, "read 127.0.0.1:"},
    {"head_cut", {.raw = "HTTP/1.1 200 OK\r\nContent-Le"}, "read 127.0.0.1:"},
};
class EarlyFailure : public testing::TestWithParam<EarlyCase> {};
TEST_P(EarlyFailure, FailsBeforeTheStatus) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.answerAll(GetParam().answer);
  HttpResult r = httpExchange(postTo(server), within(milliseconds(5000)));
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.gotStatus);
  EXPECT_NE(r.err.text().find(GetParam().wantText), std::string::npos) << r.err.text();
}
INSTANTIATE_TEST_SUITE_P(All, EarlyFailure, testing::ValuesIn(kEarlyCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A port that was free a moment ago: nothing listens there.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(HttpExchange, RefusedConnectionNamesTheServer) {
  HttpRequest req;
  req.host = "127.0.0.1";
  req.port = uint16_t(closedPort());
  HttpResult r = httpExchange(req, within(milliseconds(5000)));
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.gotStatus);
  EXPECT_EQ(r.err.text(), "dial tcp 127.0.0.1:" + std::to_string(req.port) + ": Connection refused");
}

// An answer that never comes ends at the deadline: the server that reads
// the request and holds, and the one that does not even read it.
TEST(HttpExchange, AnswerThatNeverComesEndsAtTheDeadline) {
  for (bool silent : {false, true}) {
    HttpServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    server.answerAll({.delivery = HttpDelivery::never});
    server.setSilent(silent);
    auto start = Clock::now();
    HttpResult r = httpExchange(postTo(server), within(milliseconds(1000)));
    auto took = Clock::now() - start;
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.gotStatus);
    EXPECT_EQ(r.err.text(), "no answer from 127.0.0.1:" + std::to_string(server.port()) + " within 1s");
    EXPECT_LT(took, milliseconds(3000));
  }
}

// Failures after the status: gotStatus is true, the status is kept.
struct LateCase {
  const char* name;
  HttpAnswer answer;
};
const LateCase kLateCases[] = {
    {"cut", {.body = std::string(2000, 'x'), .delivery = HttpDelivery::cut}},
    {"reset", {.body = std::string(2000, 'x'), .delivery = HttpDelivery::resetInBody}},
    {"too_slow", {.body = "0123456789", .delivery = HttpDelivery::slowly, .interval = milliseconds(400)}},
    {"bad_chunk", {.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}},
};
class LateFailure : public testing::TestWithParam<LateCase> {};
TEST_P(LateFailure, FailsTheBodyAfterTheStatus) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.answerAll(GetParam().answer);
  auto start = Clock::now();
  HttpResult r = httpExchange(postTo(server), within(milliseconds(1000)));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.gotStatus);
  EXPECT_EQ(r.statusText, "200 OK");
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  EXPECT_TRUE(startsWith(r.err.text(), "read 127.0.0.1:") ||
              startsWith(r.err.text(), "body from 127.0.0.1:"))
      << r.err.text();
}
INSTANTIATE_TEST_SUITE_P(All, LateFailure, testing::ValuesIn(kLateCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Stand-in lookups: one that knows a single name, one that never answers in
// time, one that fails.
int lookupKnowsOneName(const char* host, const char* service, const struct addrinfo* hints,
                       struct addrinfo** res) {
  if (std::string(host) != "report.test") return EAI_NONAME;
  return getaddrinfo("127.0.0.1", service, hints, res);
}
int lookupStuck(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
  std::this_thread::sleep_for(std::chrono::seconds(10));
  return EAI_AGAIN;
}

TEST(HttpExchange, NameGoesThroughTheLookup) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  HttpRequest req = postTo(server);
  req.host = "report.test";
  HttpOptions o = within(milliseconds(5000));
  o.lookup = lookupKnowsOneName;
  HttpResult r = httpExchange(req, o);
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_EQ(server.requests()[0].header("Host"), "report.test:" + std::to_string(server.port()));

  req.host = "other.test";
  r = httpExchange(req, o);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "lookup other.test: Name or service not known");
}

TEST(HttpExchange, StuckLookupIsAbandonedAtTheDeadline) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  HttpRequest req = postTo(server);
  req.host = "report.test";
  HttpOptions o = within(milliseconds(500));
  o.lookup = lookupStuck;
  auto start = Clock::now();
  HttpResult r = httpExchange(req, o);
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "lookup report.test: no answer within 0.5s");
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpExchange, HostThatCannotStandInAUrlSendsNothing) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  HttpRequest req = postTo(server);
  req.host = "bad host";
  HttpOptions o = within(milliseconds(5000));
  o.lookup = lookupKnowsOneName;
  HttpResult r = httpExchange(req, o);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("\"bad host\""), std::string::npos) << r.err.text();
  EXPECT_EQ(server.connections(), 0u);
}

// A request that would not be one request on the wire is refused whole.
TEST(HttpExchange, RequestThatCouldSplitIsNotSent) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto withMethod = [&](std::string m) { HttpRequest r = postTo(server); r.method = m; return r; };
  auto withTarget = [&](std::string t) { HttpRequest r = postTo(server); r.target = t; return r; };
  auto withHeader = [&](std::string n, std::string v) {
    HttpRequest r = postTo(server);
    r.headers = {{n, v}};
    return r;
  };
  const HttpRequest bad[] = {
      withMethod(""),
      withMethod("GET /x"),
      withTarget(""),
      withTarget("/a b"),
      withTarget("/a\r\nX-Injected: 1"),
      withHeader("Metadata-Flavor", "Google\r\nX-Injected: 1"),
      withHeader("Bad Name", "v"),
      withHeader("", "v"),
  };
  for (const HttpRequest& r : bad) {
    HttpResult res = httpExchange(r, within(milliseconds(5000)));
    EXPECT_TRUE(res.err) << r.method << " " << r.target;
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpExchange, Ipv6LiteralIsBracketedInTheHostHeader) {
  HttpServer server("::1");
  if (!server.ok()) GTEST_SKIP() << server.error();
  // The C library takes a zone by name only for link-local addresses; lo is
  // interface 1.
  for (const char* host : {"::1", "::1%1"}) {
    HttpRequest req = postTo(server);
    req.host = host;
    HttpResult r = httpExchange(req, within(milliseconds(5000)));
    ASSERT_FALSE(r.err) << host << ": " << r.err.text();
  }
  ASSERT_TRUE(server.waitForRequests(2));
  std::string port = std::to_string(server.port());
  EXPECT_EQ(server.requests()[0].header("Host"), "[::1]:" + port);
  EXPECT_EQ(server.requests()[1].header("Host"), "[::1%251]:" + port);
}

// A link-local address is reachable only through its zone: the connection
// must carry the scope id that the lookup gives for "fe80::...%qv0".
std::string linkLocalOf(const char* interface) {
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return "";
  std::string found;
  for (struct ifaddrs* a = all; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || std::string(a->ifa_name) != interface)
      continue;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
    if (!IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    found = std::string(text) + "%" + interface;
  }
  freeifaddrs(all);
  return found;
}

TEST(HttpExchange, LinkLocalServerIsReachedThroughItsZone) {
  if (if_nametoindex("qv0") == 0) GTEST_SKIP() << "no interface qv0 (private network only)";
  // The address may still be tentative just after the link came up.
  std::unique_ptr<HttpServer> server;
  std::string address;
  for (int i = 0; i < 50 && !(server && server->ok()); i++) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(100));
    address = linkLocalOf("qv0");
    if (!address.empty()) server = std::make_unique<HttpServer>(address);
  }
  if (!server || !server->ok()) GTEST_SKIP() << "no usable link-local address on qv0";
  HttpRequest req = postTo(*server);
  HttpResult r = httpExchange(req, within(milliseconds(5000)));
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_TRUE(server->waitForRequests(1));
  std::string want = "[" + address.substr(0, address.find('%')) + "%25qv0]:" + std::to_string(server->port());
  EXPECT_EQ(server->requests()[0].header("Host"), want);
}

size_t openFds() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

TEST(HttpExchange, ClosesEverythingOnEveryWayOut) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  size_t before = openFds();
  const HttpAnswer answers[] = {
      {.body = "fine"},
      {.status = 500, .reason = "Kaput Today", .body = "unread"},
      {.delivery = HttpDelivery::never},
      {.delivery = HttpDelivery::reset},
      {.body = std::string(100, 'x'), .delivery = HttpDelivery::cut},
      {.body = std::string(100, 'p')},
  };
  for (const HttpAnswer& a : answers) {
    server.answerAll(a);
    HttpOptions o = within(milliseconds(500), BodyMode::prefix, 10);
    o.bodyFor = [](int status) { return status == 200; };
    (void)httpExchange(postTo(server), o);
  }
  // The server closes its side once the client has; wait for that.
  for (int i = 0; i < 100 && openFds() != before; i++) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(openFds(), before);
}

struct UrlHostCase {
  const char* name;
  const char* host;
  bool ok;
  const char* want;
};
const UrlHostCase kUrlHostCases[] = {
    {"ipv4", "192.0.2.10", true, "192.0.2.10"},
    {"name", "report-server.example.com", true, "report-server.example.com"},
    {"name_unreserved", "Mon_1~a", true, "Mon_1~a"},
    {"ipv6", "2001:db8::1", true, "[2001:db8::1]"},
    {"ipv6_loopback", "::1", true, "[::1]"},
    {"ipv6_mapped", "::ffff:192.0.2.1", true, "[::ffff:192.0.2.1]"},
    {"zone", "fe80::1%eth0", true, "[fe80::1%25eth0]"},
    {"zone_odd_bytes", "fe80::1%a b/c", true, "[fe80::1%25a%20b%2Fc]"},
    {"zone_empty", "fe80::1%", false, ""},
    {"ipv6_bracketed", "[::1]", false, ""},
    {"ipv6_broken", "2001:db8:::1", false, ""},
    {"name_with_port", "example.com:80", false, ""},
    {"blank", "my server", false, ""},
    {"slash", "a/b", false, ""},
    {"at", "user@example.com", false, ""},
    {"percent", "a%41", false, ""},
    {"empty", "", false, ""},
};
class UrlHost : public testing::TestWithParam<UrlHostCase> {};
TEST_P(UrlHost, WritesOrRefuses) {
  const UrlHostCase& c = GetParam();
  std::string out = "unchanged";
  Error err = urlHost(c.host, out);
  if (c.ok) {
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(out, c.want);
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "\"" + std::string(c.host) + "\" cannot stand as the host of a URL");
    EXPECT_EQ(out, "unchanged");
  }
}
INSTANTIATE_TEST_SUITE_P(All, UrlHost, testing::ValuesIn(kUrlHostCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qv
