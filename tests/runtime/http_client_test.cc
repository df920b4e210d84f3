/*
 * Exercises httpExchange, a one-shot HTTP/1.1 client, against a local HttpServer. Each test sets
 * the server's answer with answerAll, then inspects the result along with the requests, connection
 * count and timing the server saw. postTo and within build the request and options most tests
 * share: a POST that asks to close after the answer, and a deadline with a body mode and cap.
 * gotStatus separates failures before the status line from those after it. The remaining tests
 * cover lookup through a replaceable function, refusal of malformed requests and hosts through
 * urlHost, bounded memory on endless chunk framing, and descriptor cleanup.
 */
#include "runtime/http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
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

// closeAfter makes the client send "Connection: close", as the first test checks. The body
// defaults to "{}".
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

// maxBody defaults to 0. With the default discard mode, a zero cap does not fail a body, as
// BodyMode's first case shows.
HttpOptions within(milliseconds deadline, BodyMode body = BodyMode::discard, size_t maxBody = 0) {
  HttpOptions o;
  o.deadline = deadline;
  o.body = body;
  o.maxBody = maxBody;
  return o;
}

// rfind starting at position 0 can only match at index 0, so this is a prefix test that never
// scans the whole string.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(HttpExchange, SendsTheRequestAsStated) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.answerAll({.status = 200, .reason = "OK", .body = "ignored"});
  // The body {"source":"a"} is 14 bytes, so the expected Content-Length is "14".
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
  // The client frames the body by length alone and adds no header of its own beyond Host,
  // Content-Length and Connection.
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
  // method is left unset and arrives as GET. With an empty body and closeAfter unset, neither
  // Content-Length nor Connection is sent.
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

// The status text is the status line after "HTTP/1.1 ", exactly as the
// server sent it up to its CR LF.
struct StatusCase {
  const char* name;
  const char* line;  // after "HTTP/1.1 ": the text wanted
  int status;
};
// The status number comes from the three digits, so "099" gives 99. The reason is kept byte for
// byte, including doubled blanks, a trailing blank and a tab, and "500 " keeps its trailing blank.
const StatusCase kStatusCases[] = {
    {"ok", "200 OK", 200},
    {"reason_of_its_own", "500 Kaput Today", 500},
    {"no_reason_phrase", "500 ", 500},
    {"created", "201 Created", 201},
    {"no_content", "204 No Content", 204},
    {"not_found", "404 Not Found", 404},
    {"unusual_code", "599 Odd", 599},
    {"code_with_leading_zero", "099 Odd", 99},
    {"blanks_in_reason_kept", "500  Kaput  Today ", 500},
    {"tab_in_reason", "500 Kaput\tToday", 500},
};
class StatusText : public testing::TestWithParam<StatusCase> {};
TEST_P(StatusText, IsTheStatusLineAfterTheVersion) {
  const StatusCase& c = GetParam();
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // A raw answer replaces the server's own head, so the status line goes out exactly as written.
  server.answerAll({.raw = "HTTP/1.1 " + std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n"});
  HttpResult r = httpExchange(postTo(server), within(milliseconds(5000)));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.statusText, c.line);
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
  // The pause gives a follow-up request time to arrive had the Location been followed; both counts
  // must stay at one.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpExchange, BodyModes) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // 9 << 20 is 9437184 bytes. In discard mode this reads through without error, and the body stays
  // empty.
  std::string big(9 << 20, 'b');  // beyond the parser's default limit of 8 MB
  server.answerAll({.body = big});
  HttpResult r = httpExchange(postTo(server), within(milliseconds(20000)));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, "");

  // The 4003 bytes arrive in chunks of at most 1000 and are joined back whole under the 1 MiB cap.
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
  // In prefix mode with a cap of 32, the 40-byte body is cut to its first 32 bytes without error.
  // The shorter body that follows comes back whole.
  r = httpExchange(postTo(server), within(milliseconds(5000), BodyMode::prefix, 32));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, std::string(32, 'i'));
  server.answerAll({.body = "i-0abc"});
  r = httpExchange(postTo(server), within(milliseconds(5000), BodyMode::prefix, 32));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, "i-0abc");

  // A kept body over its cap is a failed read after the status.
  server.answerAll({.body = std::string(1001, 'k'), .delivery = HttpDelivery::chunked, .chunkSize = 300});
  // 1001 bytes against a cap of 1000 fails. The status is still reported, and no partial body is
  // returned.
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
  // bodyFor rejects 500, so the body is skipped. Reading its ten bytes at one per second would
  // overrun the 3 s deadline, and the absence of an error shows it was never read.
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
// Each of these fails while reading the answer, so every error text starts with "read" and the
// server's address.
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
  // Binding to port 0 on loopback lets the kernel pick a free port. getsockname reads that port
  // back, and closing the socket leaves nothing listening there.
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
  // The error names the address and then the system's text for ECONNREFUSED.
  EXPECT_EQ(r.err.text(), "dial tcp 127.0.0.1:" + std::to_string(req.port) + ": Connection refused");
}

// An answer that never comes ends at the deadline: the server that reads
// the request and holds, and the one that does not even read it.
TEST(HttpExchange, AnswerThatNeverComesEndsAtTheDeadline) {
  // The same check runs once with a server that reads the request and holds, and once with a
  // server that never reads it.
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
    // A deadline of 1000 ms is written as "1s" in the text.
    EXPECT_EQ(r.err.text(), "no answer from 127.0.0.1:" + std::to_string(server.port()) + " within 1s");
    EXPECT_LT(took, milliseconds(3000));
  }
}

// Failures after the status: gotStatus is true, the status is kept.
struct LateCase {
  const char* name;
  HttpAnswer answer;
};
// too_slow sends ten bytes at 400 ms each, about 4 s, well past the 1 s deadline. bad_chunk gives
// "zz", which is not a hexadecimal chunk size.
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
  // A failure after the status comes either from a socket read or from the body's framing, so
  // either prefix is accepted.
  EXPECT_TRUE(startsWith(r.err.text(), "read 127.0.0.1:") ||
              startsWith(r.err.text(), "body from 127.0.0.1:"))
      << r.err.text();
}
INSTANTIATE_TEST_SUITE_P(All, LateFailure, testing::ValuesIn(kLateCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Interim answers (1xx but 101) are read past to the final one, their
// bytes counting with the final head's against one limit of 64 KiB.
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string kEarlyHints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
struct InterimCase {
  const char* name;
  HttpAnswer answer;
  bool gotStatus;
  const char* statusText;  // when gotStatus
  const char* errPart;     // part of the error's text; nullptr: success
};
// The head limit is 65536 bytes: 40000 plus 30000 goes over it across two heads, while 60000 in a
// single head fits. Repeated interim heads or endless fields also reach the limit instead of the
// deadline.
const InterimCase kInterimCases[] = {
    {"continue_then_200", {.interim = kContinue, .body = "done"}, true, "200 OK", nullptr},
    {"several_then_200",
     {.interim = kContinue + "HTTP/1.1 102 Processing\r\n\r\n" + kEarlyHints + kContinue, .body = "done"},
     true, "200 OK", nullptr},
    {"early_hints_then_404", {.interim = kEarlyHints, .status = 404, .reason = "Not Found"}, true,
     "404 Not Found", nullptr},
    // The final answer in the same segment as the interim one.
    {"continue_and_200_in_one_piece",
     {.raw = kContinue + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"}, true, "200 OK", nullptr},
    // 101 is never asked for: it is the final answer, whatever follows.
    {"switching_protocols_is_final",
     {.raw = "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"},
     true, "101 Switching Protocols", nullptr},
    {"continue_then_close", {.interim = kContinue, .delivery = HttpDelivery::close}, false, "",
     "connection closed by the server"},
    {"continue_then_garbage", {.raw = kContinue + "HELLO THERE\r\n\r\n"}, false, "", "malformed answer"},
    // Each head alone is under the limit, together they are over it.
    {"heads_over_the_limit_together",
     {.interim = "HTTP/1.1 103 Early Hints\r\nLink: " + std::string(40000, 'x') + "\r\n\r\n",
      .headers = {{"X-Big", std::string(30000, 'y')}}},
     false, "", "answer head over the limit of 65536 bytes"},
    {"big_head_alone_fits", {.headers = {{"X-Big", std::string(60000, 'y')}}, .body = "done"}, true, "200 OK",
     nullptr},
    {"interim_heads_without_end", {.repeat = kContinue}, false, "", "answer head over the limit of 65536 bytes"},
    {"interim_fields_without_end", {.raw = "HTTP/1.1 100 Continue\r\n", .repeat = "X-More: yes\r\n"}, false,
     "", "answer head over the limit of 65536 bytes"},
};
class InterimAnswers : public testing::TestWithParam<InterimCase> {};
TEST_P(InterimAnswers, AreReadPastToTheFinalOne) {
  const InterimCase& c = GetParam();
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.answerAll(c.answer);
  auto start = Clock::now();
  // A limit reached fails at once, long before this deadline.
  HttpResult r = httpExchange(postTo(server), within(milliseconds(60000), BodyMode::keep, 1 << 20));
  EXPECT_LT(Clock::now() - start, milliseconds(30000));
  EXPECT_EQ(r.gotStatus, c.gotStatus) << r.err.text();
  if (c.gotStatus) {
    EXPECT_EQ(r.statusText, c.statusText);
  }
  if (!c.errPart) {
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.body, r.status == 200 ? "done" : "");  // every final 200 carries "done"
  } else {
    ASSERT_TRUE(r.err);
    // Every errPart in the table arises while reading, so each error also carries the "read"
    // prefix.
    EXPECT_TRUE(startsWith(r.err.text(), "read 127.0.0.1:")) << r.err.text();
    EXPECT_NE(r.err.text().find(c.errPart), std::string::npos) << r.err.text();
  }
}
INSTANTIATE_TEST_SUITE_P(All, InterimAnswers, testing::ValuesIn(kInterimCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The final answer after an interim one is waited for within the same
// deadline, not a new one.
TEST(HttpExchange, InterimAnswerAloneEndsAtTheDeadline) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.answerAll({.interim = kContinue, .delivery = HttpDelivery::never});
  auto start = Clock::now();
  HttpResult r = httpExchange(postTo(server), within(milliseconds(1000)));
  // Taking at least 900 ms shows the wait ran to the deadline, and staying under 3000 ms shows the
  // interim answer did not start a new one.
  EXPECT_GE(Clock::now() - start, milliseconds(900));
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.gotStatus);
  EXPECT_EQ(r.err.text(), "no answer from 127.0.0.1:" + std::to_string(server.port()) + " within 1s");
}

// VmHWM of this process in kB, or -1.
long peakKb() {
  // The VmHWM line reads like "VmHWM:  1234 kB". Skipping its six-character label leaves leading
  // blanks, which strtol skips; it stops at " kB".
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Sets the peak back to the current resident size where the kernel allows,
// so an earlier test's peak cannot hide this one's.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Chunk framing that never ends carries no body byte, so no body limit
// acts: the bytes held while the parser waits for a line's end are bounded.
// The stand-in sends 64 MiB and then holds the connection: a client that
// keeps it all grows by that much, then waits.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// Each answer is a raw chunked head with an opening fragment, then its repeat string sent over and
// over, so the line or trailer never ends.
struct FramingCase {
  const char* name;
  HttpAnswer answer;
};
const FramingCase kFramingCases[] = {
    {"chunk_extension_without_end", {.raw = kChunkedHead + "1;", .repeat = "e"}},
    {"chunk_size_without_end", {.raw = kChunkedHead + "1", .repeat = "0"}},
    {"extension_after_a_chunk", {.raw = kChunkedHead + "3\r\nabc\r\n1;x=", .repeat = "e"}},
    {"trailer_line_without_end", {.raw = kChunkedHead + "0\r\nX-Trailer: ", .repeat = "t"}},
    {"trailers_without_end", {.raw = kChunkedHead + "0\r\n", .repeat = "X-Trailer: t\r\n"}},
};
class FramingWithoutEnd : public testing::TestWithParam<FramingCase> {};
TEST_P(FramingWithoutEnd, FailsAtItsLimitWithMemoryBounded) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.answerAll(GetParam().answer);
  // The same answer is fetched in every body mode, since the framing limit has to hold however the
  // body is treated.
  for (BodyMode mode : {BodyMode::discard, BodyMode::keep, BodyMode::prefix}) {
    SCOPED_TRACE(int(mode));
    resetPeak();
    long before = peakKb();
    auto start = Clock::now();
    // The cap of 32 never comes into play, because this framing yields no body byte.
    HttpResult r = httpExchange(postTo(server), within(milliseconds(60000), mode, 32));
    EXPECT_LT(Clock::now() - start, milliseconds(30000)) << "a limit, not the deadline";
    // 32 * 1024 kB is 32 MiB, half of the 64 MiB sent, so a client that held it all would exceed
    // this.
    EXPECT_LT(peakKb() - before, 32 * 1024) << "kB more at the peak";
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.gotStatus);
    EXPECT_EQ(r.statusText, "200 OK");
    EXPECT_EQ(r.err.text(), "read 127.0.0.1:" + std::to_string(server.port()) +
                                ": chunk line or trailer over the limit of 65536 bytes");
  }
}
INSTANTIATE_TEST_SUITE_P(All, FramingWithoutEnd, testing::ValuesIn(kFramingCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The limit is on framing held at one time, not on framing or body in
// total: many small chunks, extensions and trailers are honest, and bodies
// far past the buffer's 64 KiB still stream through it.
TEST(HttpExchange, HonestFramingAndBodiesPastTheBufferAreRead) {
  HttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  std::string body;
  for (int i = 0; i < 20000; i++) body += char('a' + i % 26);  // framing of 120 kB
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::string want;
  };
  // Each one-byte chunk costs "1\r\nx\r\n", 6 bytes, so 20000 of them make 120000 bytes of
  // framing. The 300000-byte bodies are well past 65536 in each framing.
  const Case cases[] = {
      {"one_byte_chunks", {.body = body, .delivery = HttpDelivery::chunked, .chunkSize = 1}, body},
      {"extensions_and_trailers",
       {.raw = kChunkedHead + "3;name=value;q=\"x y\"\r\nabc\r\n0;last\r\nX-Trailer: t\r\nX-Other: u\r\n\r\n"},
       "abc"},
      {"chunks_larger_than_the_buffer",
       {.body = std::string(300000, 'c'), .delivery = HttpDelivery::chunked, .chunkSize = 100000},
       std::string(300000, 'c')},
      {"length_larger_than_the_buffer", {.body = std::string(300000, 'l')}, std::string(300000, 'l')},
      {"until_close_larger_than_the_buffer",
       {.body = std::string(300000, 'u'), .delivery = HttpDelivery::untilClose},
       std::string(300000, 'u')},
  };
  for (const Case& c : cases) {
    server.answerAll(c.answer);
    HttpResult r = httpExchange(postTo(server), within(milliseconds(20000), BodyMode::keep, 1 << 20));
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.text();
    EXPECT_EQ(r.body.size(), c.want.size()) << c.name;
    EXPECT_TRUE(r.body == c.want) << c.name;
    // The same answer is also fetched in discard mode, which must pass it without error.
    r = httpExchange(postTo(server), within(milliseconds(20000), BodyMode::discard));
    EXPECT_FALSE(r.err) << c.name << ": " << r.err.text();
  }
}

// Stand-in lookups: one that knows a single name, one that never answers in
// time, one that fails.
int lookupKnowsOneName(const char* host, const char* service, const struct addrinfo* hints,
                       struct addrinfo** res) {
  // Any other name gives EAI_NONAME, whose gai_strerror text is "Name or service not known".
  if (std::string(host) != "report.test") return EAI_NONAME;
  return getaddrinfo("127.0.0.1", service, hints, res);
}
int lookupStuck(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
  // The 10 s sleep is far past the 500 ms deadline used with this lookup.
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
  // The Host header carries the name as given, not the address the lookup returned.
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
  // Finishing well under the lookup's 10 s shows the client stopped waiting on the lookup at its
  // deadline.
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "lookup report.test: no answer within 0.5s");
  // With the lookup abandoned, no connection is attempted.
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
  // urlHost's refusal quotes the host, so the error text contains it in quotes, and no connection
  // is made.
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
  // Each request has an empty or blank-holding method, an empty or blank-holding target, a CR LF
  // inside the target or a header value, or a header name that is blank-holding or empty.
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
  // All eight are refused before any connection is opened.
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpExchange, Ipv6LiteralIsBracketedInTheHostHeader) {
  // The test is skipped where nothing can listen on ::1.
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
  // In the Host header, the zone's "%" is written as "%25", so "::1%1" becomes "[::1%251]".
  EXPECT_EQ(server.requests()[1].header("Host"), "[::1%251]:" + port);
}

// A link-local address is reachable only through its zone: the connection
// must carry the scope id that the lookup gives for "fe80::...%qv0".
std::string linkLocalOf(const char* interface) {
  // Returns the first link-local IPv6 address of the named interface as "address%interface", or ""
  // when getifaddrs fails or no such address exists.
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
  // The test is skipped unless an interface named qv0 exists.
  if (if_nametoindex("qv0") == 0) GTEST_SKIP() << "no interface qv0 (private network only)";
  // The address may still be tentative just after the link came up.
  std::unique_ptr<HttpServer> server;
  std::string address;
  // Up to 50 tries, 100 ms apart, allow about 5 s for the address to become usable.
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
  // The expected Host is the bare address followed by "%25qv0", inside brackets, with the port.
  std::string want = "[" + address.substr(0, address.find('%')) + "%25qv0]:" + std::to_string(server->port());
  EXPECT_EQ(server->requests()[0].header("Host"), want);
}

// The count includes "." and ".." and the descriptor opendir holds. Each call counts the same way,
// so only the difference between calls matters.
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
  // The answers cover a success, an unwanted status whose body is left unread, a deadline, a
  // reset, a cut body, and a 100-byte body cut to its 10-byte prefix.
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
  // Every way out must have closed its socket, so the count returns to what it was before the
  // loop.
  EXPECT_EQ(openFds(), before);
}

struct UrlHostCase {
  const char* name;
  const char* host;
  bool ok;
  const char* want;
};
// A zone has its odd bytes percent-encoded, so "a b/c" gives "%25a%20b%2Fc". An empty zone,
// brackets, a port, a "%" outside a zone, blanks, slashes and "@" are refused.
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
    // On refusal the output is left as it was, so a caller's earlier value survives.
    EXPECT_EQ(out, "unchanged");
  }
}
INSTANTIATE_TEST_SUITE_P(All, UrlHost, testing::ValuesIn(kUrlHostCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qv
