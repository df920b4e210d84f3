// A stand-in HTTP/1.1 server for tests (the monitoring server's data port, the
// metadata services). It listens on a loopback address on a free port,
// records every request it reads, and answers each one as the test chooses:
// a status with a chosen reason phrase (or none), a body at once, slowly,
// chunked, cut short or reset, no answer at all, or raw bytes, after interim
// heads if asked, or followed by bytes repeated without end. Every
// connection gets one answer and is then closed.
//
//   qv::test::HttpServer server;                  // 127.0.0.1, a free port
//   server.answerAll({.status = 404, .reason = "Not Found"});
//   ... connect to server.host():server.port() ...
//   server.waitForRequests(1);
//   EXPECT_EQ(server.requests()[0].target, "/api/v1/agent/graphs");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

// One request as the server read it.
struct HttpRequestSeen {
  std::string method;   // "POST"
  std::string target;   // "/api/v1/agent/graphs"
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;     // read by Content-Length
  // The value of the first header of that name (any case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name (any case) were sent.
  size_t headerCount(std::string_view name) const;
};

// How the answer goes out.
enum class HttpDelivery {
  atOnce,       // status line, headers, Content-Length and the body in one go
  slowly,       // status line and headers at once, then one body byte after each interval
  chunked,      // Transfer-Encoding: chunked, chunks of chunkSize bytes
  untilClose,   // no Content-Length: the body ends where the connection closes
  cut,          // Content-Length states the whole body, half of it is sent, then a close
  resetInBody,  // as cut, but the connection is reset (RST) instead of closed
  reset,        // no answer: the connection is reset (RST) once the request is read
  close,        // no answer: the connection is closed once the request is read
  never,        // no answer: the request is read and the connection held open
};

struct HttpAnswer {
  // Sent verbatim before the answer's status line (not with raw): interim
  // heads such as "HTTP/1.1 100 Continue\r\n\r\n".
  std::string interim{};
  int status = 200;
  // The reason phrase; empty gives a status line without one ("HTTP/1.1 500 ").
  std::string reason = "OK";
  // Sent after the status line, in order, before Content-Length or
  // Transfer-Encoding (which the server writes itself).
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  HttpDelivery delivery = HttpDelivery::atOnce;
  std::chrono::milliseconds interval{200};  // slowly: before each body byte
  size_t chunkSize = 4096;                  // chunked
  // When not empty, sent verbatim in place of everything above, then the
  // connection is closed (for malformed or unusual answers).
  std::string raw{};
  // When not empty, sent again and again after raw (in place of everything
  // else when raw is empty) until the client goes or repeatBytes are sent;
  // then the connection is held until the client goes or repeatFor has
  // passed since the answer began, and closed. For framing or heads without
  // end: a client that keeps all it reads holds repeatBytes and waits, one
  // that gives up at a small limit goes at once.
  std::string repeat{};
  size_t repeatBytes = 64 << 20;
  std::chrono::milliseconds repeatFor{20000};
};

// Chooses the answer to one request; called on the server's own threads.
using HttpHandler = std::function<HttpAnswer(const HttpRequestSeen&)>;

class HttpServer {
 public:
  // Listens on address ("127.0.0.1", "::1", or an IPv6 link-local address
  // with its zone such as "fe80::1%qv0") on the port, or on a free port for
  // 0 (a metadata stand-in needs port 80). When that fails,
  // ok() is false and error() says why (tests then skip). Answers 200 "OK"
  // with an empty body until told otherwise.
  explicit HttpServer(const std::string& address = "127.0.0.1", int port = 0);
  // Stops: held and slow connections are dropped, every thread is joined.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& host() const { return address_; }  // as given
  int port() const { return port_; }

  // The answer to every following request.
  void answerAll(HttpAnswer answer);
  // A handler that chooses the answer per request (by target, say).
  void setHandler(HttpHandler handler);
  // Silent: connections are accepted and then neither read nor answered
  // until the client goes or the server stops.
  void setSilent(bool silent);

  // Every request read so far, in the order they were completed.
  std::vector<HttpRequestSeen> requests() const;
  // Waits until at least n requests were read; false after timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far.
  size_t connections() const;

 private:
  void acceptLoop();
  void serve(int fd);

  std::string address_, error_;
  int listenFd_ = -1;
  int port_ = 0;
  int stopFd_ = -1;  // an eventfd, readable once the server stops
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable seen_;
  HttpHandler handler_;
  bool silent_ = false;
  std::vector<HttpRequestSeen> requests_;
  size_t connections_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace qv::test
