/*
 * Serves HTTP/1.1 for tests. A listener thread accepts connections and starts one worker per
 * connection. Each worker reads one request, records it, sends the answer that the current handler
 * returns in its chosen delivery mode, then closes or resets the socket. Every wait also polls an
 * eventfd that the destructor signals, so all threads return and can be joined. The handler, the
 * silent flag, the recorded requests and the connection count share one mutex, and a condition
 * variable wakes waitForRequests after each request is recorded.
 */
#include "support/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace qv::test {
namespace {

// The head is given up once the buffer passes 1 MiB. The check comes before each receive, so the
// buffer can go past the limit by one chunk.
constexpr size_t kMaxHead = 1 << 20;

bool sameName(std::string_view a, std::string_view b) {
  // Header names compare without regard to case, so "content-length" finds "Content-Length".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Waits for one of events on fd or for the stop; false on the stop.
bool waitFor(int fd, short events, int stopFd, int timeoutMs = -1) {
  // poll ignores the entry whose fd is -1, so pause waits only for the stop or the time-out. A
  // time-out (n == 0) returns true, like readiness does.
  struct pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    int n = poll(p, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n >= 0 && !(p[1].revents & POLLIN);
  }
}

// Waits for the time given; false when the server stops meanwhile.
bool pause(int stopFd, std::chrono::milliseconds ms) {
  return waitFor(-1, 0, stopFd, int(ms.count()));
}

// Appends what arrives to buf; false on the stop, the peer's close or an error.
bool receive(int fd, int stopFd, std::string& buf) {
  if (!waitFor(fd, POLLIN, stopFd)) return false;
  char chunk[16384];
  ssize_t n;
  do n = recv(fd, chunk, sizeof chunk, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf.append(chunk, size_t(n));
  return true;
}

bool sendAll(int fd, int stopFd, std::string_view data) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, stopFd)) return false;
    // Sends at most 64 KiB per call. MSG_NOSIGNAL turns a write to a closed peer into an error
    // instead of SIGPIPE.
    ssize_t n = send(fd, data.data(), std::min<size_t>(data.size(), 65536), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Holds the connection until the peer goes or the server stops (or the
// time given has passed).
void hold(int fd, int stopFd, int timeoutMs = -1) {
  // POLLRDHUP alone: data from the peer does not wake, its close does.
  waitFor(fd, POLLRDHUP, stopFd, timeoutMs);
}

int msUntil(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // The result is clamped to 0, so a passed deadline never reaches poll as -1, which would mean
  // wait forever.
  return int(std::max<int64_t>(0, left.count()));
}

// Sends a.repeat over and over, as HttpAnswer says, from the moment given.
void sendRepeated(int fd, int stopFd, const HttpAnswer& a, std::chrono::steady_clock::time_point began) {
  // The block holds whole copies of repeat and at least 64 KiB. With "abc" it is 21846 copies, or
  // 65538 bytes. sent % block.size() then continues the pattern exactly after a partial send.
  auto end = began + a.repeatFor;
  std::string block;
  while (block.size() < 65536) block += a.repeat;
  size_t sent = 0;
  while (sent < a.repeatBytes) {
    // A peer that neither reads nor goes is left at repeatFor.
    if (!waitFor(fd, POLLOUT, stopFd, msUntil(end)) || msUntil(end) == 0) return;
    size_t at = sent % block.size();
    ssize_t n = send(fd, block.data() + at, block.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the peer went
    sent += size_t(n);
  }
  hold(fd, stopFd, msUntil(end));
}

void resetAndClose(int fd) {
  // A linger time of zero makes close send a reset and discard any unsent data.
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Parses the head (request line and headers, without the blank line).
bool parseHead(std::string_view head, HttpRequestSeen& req) {
  // The request line splits at its first and last space. "GET /x HTTP/1.1" gives GET, /x and
  // HTTP/1.1; a line with a single space fails.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    size_t colon = field.find(':');
    // Any header line without a colon fails the whole head. Values are trimmed of spaces and tabs,
    // names are not, and duplicate names are kept in order.
    if (colon == std::string_view::npos) return false;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  return true;
}

// Reads one request; false when none came whole.
bool readRequest(int fd, int stopFd, HttpRequestSeen& req) {
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !receive(fd, stopFd, buf)) return false;
  }
  if (!parseHead(std::string_view(buf).substr(0, end), req)) return false;
  size_t length = 0;
  // Only Content-Length sets the body length, and strtoull gives 0 for a value that is not a
  // number. Bytes past that length are dropped.
  if (auto cl = req.header("Content-Length")) length = strtoull(cl->c_str(), nullptr, 10);
  buf.erase(0, end + 4);
  while (buf.size() < length)
    if (!receive(fd, stopFd, buf)) return false;
  req.body = buf.substr(0, length);
  return true;
}

// untilClose gets no length, so its body ends at the close. Every other mode except chunked gets
// the full body's Content-Length, so cut and resetInBody leave the peer short.
std::string headOf(const HttpAnswer& a) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
  for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
  switch (a.delivery) {
    case HttpDelivery::chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case HttpDelivery::untilClose:
      break;
    default:
      head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  }
  return head + "Connection: close\r\n\r\n";
}

// Sends the answer; true when the connection is to be closed normally, false
// when it is to be reset.
bool deliver(int fd, int stopFd, const HttpAnswer& a) {
  // raw and repeat skip headOf and the delivery modes. Otherwise interim goes first, and reset,
  // close and never act before any head is sent.
  auto began = std::chrono::steady_clock::now();
  if (!a.raw.empty() || !a.repeat.empty()) {
    if (sendAll(fd, stopFd, a.raw) && !a.repeat.empty()) sendRepeated(fd, stopFd, a, began);
    return true;
  }
  if (!sendAll(fd, stopFd, a.interim)) return true;
  switch (a.delivery) {
    case HttpDelivery::reset:
      return false;
    case HttpDelivery::close:
      return true;
    case HttpDelivery::never:
      hold(fd, stopFd);
      return true;
    default:
      break;
  }
  if (!sendAll(fd, stopFd, headOf(a))) return true;
  std::string_view body = a.body;
  switch (a.delivery) {
    case HttpDelivery::slowly:
      // slowly sends one byte per interval, so a 3-byte body takes at least three intervals.
      for (size_t i = 0; i < body.size(); i++)
        if (!pause(stopFd, a.interval) || !sendAll(fd, stopFd, body.substr(i, 1))) return true;
      return true;
    case HttpDelivery::chunked:
      // Each piece goes out with its size in hex. A 10-byte body with chunkSize 4 sends "4", "4"
      // and "2" chunks, then the final "0".
      for (size_t i = 0; i < body.size(); i += a.chunkSize) {
        std::string_view piece = body.substr(i, a.chunkSize);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!sendAll(fd, stopFd, std::string(size) + std::string(piece) + "\r\n")) return true;
      }
      sendAll(fd, stopFd, "0\r\n\r\n");
      return true;
    case HttpDelivery::cut:
    case HttpDelivery::resetInBody:
      // An 11-byte body sends 5 bytes here.
      sendAll(fd, stopFd, body.substr(0, body.size() / 2));
      // Let the half reach the peer before the reset discards what is queued.
      if (a.delivery == HttpDelivery::resetInBody) pause(stopFd, std::chrono::milliseconds(100));
      return a.delivery == HttpDelivery::cut;
    default:
      sendAll(fd, stopFd, body);
      return true;
  }
}

}  // namespace

std::optional<std::string> HttpRequestSeen::header(std::string_view name) const {
  // The first header with that name wins.
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

size_t HttpRequestSeen::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& h : headers) count += sameName(h.first, name);
  return count;
}

HttpServer::HttpServer(const std::string& address, int port) : address_(address) {
  // The default handler answers every request with HttpAnswer{} until another is set.
  handler_ = [](const HttpRequestSeen&) { return HttpAnswer{}; };
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The address must be a numeric literal, and a port of 0 lets the kernel choose one, which
  // getsockname reads back below.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    error_ = "getaddrinfo " + address + ": " + gai_strerror(rc);
    return;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // On any failure, error_ is set and listenFd_ is never assigned, so no thread starts.
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    error_ = "listen on " + address + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    return;
  }
  freeaddrinfo(res);
  struct sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  listenFd_ = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  if (listenFd_ < 0) return;
  uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  // The acceptor is joined before workers_ is swapped, so no worker is added after the swap.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  close(listenFd_);
  close(stopFd_);
}

void HttpServer::answerAll(HttpAnswer answer) {
  setHandler([answer](const HttpRequestSeen&) { return answer; });
}

void HttpServer::setHandler(HttpHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void HttpServer::setSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

std::vector<HttpRequestSeen> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns true as soon as n requests are recorded, or false at the time-out.
  return seen_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t HttpServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void HttpServer::acceptLoop() {
  while (waitFor(listenFd_, POLLIN, stopFd_)) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Failed accepts are skipped. A connection counts as soon as it is accepted, including silent
    // ones and ones whose request never arrives whole.
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_++;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  bool silent;
  {
    std::lock_guard lock(mu_);
    // The silent flag is read once per connection, so setSilent affects only later connections.
    silent = silent_;
  }
  if (silent) {
    // A silent connection reads nothing and stays open until the peer closes it or the server
    // stops.
    hold(fd, stopFd_);
    close(fd);
    return;
  }
  HttpRequestSeen req;
  if (!readRequest(fd, stopFd_, req)) {
    close(fd);
    return;
  }
  HttpHandler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // The handler is copied under the lock and called outside it, so a slow handler does not block
    // other connections. The request is recorded before its answer is made.
    handler = handler_;
  }
  seen_.notify_all();
  if (deliver(fd, stopFd_, handler(req)))
    close(fd);
  else
    resetAndClose(fd);
}

}  // namespace qv::test
