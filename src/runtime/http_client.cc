#include "runtime/http_client.h"

// Only this file sees Asio and Beast: Asio carries the connection, Beast's
// parser reads the answer, and the request is written by hand (a few lines,
// where Beast's serializer would bring its header tables along). Every call
// below takes an error_code, and httpExchange catches what the libraries
// might still throw (allocation, a failed epoll), so nothing crosses into
// the callers.
#define BOOST_ASIO_NO_DEPRECATED
#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/detached_thread.h"
#include "base/text.h"

namespace qv {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The most bytes of an answer held at any time: the heads (interim ones
// and the final one together), and, once the body runs, a chunk-size line
// with its extensions or the last chunk with its trailers. Body bytes are
// taken as they come and count only against the body mode's own limit.
constexpr uint32_t kHeaderLimit = 64 * 1024;

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// "5s", "1s", "0.015s".
std::string secondsText(std::chrono::milliseconds d) {
  return format("%gs", double(d.count()) / 1000);
}

// The lookup's state, shared by the caller and the helper thread. Whoever
// lets go last frees it, so a caller that gave up leaves the thread to
// finish on its own.
struct Lookup {
  std::mutex mu;
  std::condition_variable answered;
  LookupFunction fn = nullptr;
  std::string host, service;
  struct addrinfo hints = {};
  bool done = false;
  int rc = 0;
  int sysErrno = 0;
  struct addrinfo* result = nullptr;
  ~Lookup() {
    if (result) freeaddrinfo(result);
  }
};

void runLookup(const std::shared_ptr<Lookup>& l) {
  struct addrinfo* res = nullptr;
  int rc = l->fn ? l->fn(l->host.c_str(), l->service.c_str(), &l->hints, &res)
                 : getaddrinfo(l->host.c_str(), l->service.c_str(), &l->hints, &res);
  int sysErrno = errno;
  std::lock_guard lock(l->mu);
  l->rc = rc;
  l->sysErrno = sysErrno;
  l->result = res;
  l->done = true;
  l->answered.notify_one();
}

// The addresses of host, found on a helper thread that is abandoned at the
// deadline: a resolver that never answers cannot hold the caller.
Error lookupHost(const std::string& host, uint16_t port, const HttpOptions& options,
                 Clock::time_point deadline, std::vector<tcp::endpoint>& out) {
  auto l = std::make_shared<Lookup>();
  l->fn = options.lookup;
  l->host = host;
  l->service = std::to_string(port);
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->hints.ai_flags = AI_NUMERICSERV;
  // An IPv6 literal, with its zone if any: no query leaves the machine, and
  // the answer carries the zone's scope id.
  if (host.find(':') != std::string::npos) l->hints.ai_flags |= AI_NUMERICHOST;
  if (!startDetached([l] { runLookup(l); })) return Error::of(format("lookup %s: no thread for the lookup", host.c_str()));
  std::unique_lock lock(l->mu);
  if (!l->answered.wait_until(lock, deadline, [&] { return l->done; })) {
    return Error::of(
        format("lookup %s: no answer within %s", host.c_str(), secondsText(options.deadline).c_str()));
  }
  if (l->rc != 0) {
    const char* why = l->rc == EAI_SYSTEM ? strerror(l->sysErrno) : gai_strerror(l->rc);
    return Error::of(format("lookup %s: %s", host.c_str(), why));
  }
  for (struct addrinfo* ai = l->result; ai; ai = ai->ai_next) {
    tcp::endpoint ep;
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > ep.capacity())
      continue;
    memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    out.push_back(ep);
  }
  if (out.empty()) return Error::of(format("lookup %s: no address", host.c_str()));
  return {};
}

// A method is a token; the target and the header texts hold no blank
// (target) and no line break or other control byte, which could split the
// request.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

bool isFieldText(std::string_view s, bool blanksAllowed) {
  for (unsigned char c : s)
    if ((c < ' ' && !(blanksAllowed && c == '\t')) || c == 0x7f || (c == ' ' && !blanksAllowed))
      return false;
  return true;
}

// The request as it goes on the wire: the request line, Host, the caller's
// headers in order, Connection, Content-Length, the blank line and the body.
Error requestText(const HttpRequest& r, std::string& out) {
  std::string host;
  if (Error err = urlHost(r.host, host)) return err;
  if (!isToken(r.method)) return Error::of(format("bad method \"%s\"", r.method.c_str()));
  if (r.target.empty() || !isFieldText(r.target, false))
    return Error::of(format("bad target \"%s\"", r.target.c_str()));
  out = r.method + " " + r.target + " HTTP/1.1\r\n";
  out += format("Host: %s:%u\r\n", host.c_str(), unsigned(r.port));
  for (const auto& [name, value] : r.headers) {
    if (!isToken(name) || !isFieldText(value, true))
      return Error::of(format("bad header \"%s\"", name.c_str()));
    out += name + ": " + value + "\r\n";
  }
  if (r.closeAfter) out += "Connection: close\r\n";
  if (r.method == "POST" || !r.body.empty()) out += format("Content-Length: %zu\r\n", r.body.size());
  out += "\r\n";
  out += r.body;
  return {};
}

Error invalidHost(std::string_view host) {
  return Error::of(format("\"%.*s\" cannot stand as the host of a URL", int(host.size()), host.data()));
}

// All the bytes an answer may hold are held, and the parser still waits for
// the end of a line or of a head.
bool overLimit(const error_code& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

std::string reasonText(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream)
    return "connection closed by the server";
  if (ec == http::error::partial_message) return "connection closed in the middle of the answer";
  if (ec.category() == error_code(http::error::bad_version).category())
    return "malformed answer: " + ec.message();
  return ec.message();
}

// Takes what the callers need from one head and its body: the status code,
// the status text exactly as sent, and the body as the mode says. The
// headers are not kept. One parser reads one head (basic_parser cannot be
// reset), so an answer after interim heads gets a fresh one.
class AnswerParser : public http::basic_parser<false> {
 public:
  // headLimit: what is left of the heads' limit for this head.
  AnswerParser(BodyMode mode, size_t maxBody, uint32_t headLimit) : mode_(mode), maxBody_(maxBody) {
    header_limit(headLimit);
    // Beast's default body limit (8 MB) is lifted; the modes set their own.
    // (boost::none would do so too, but 1.74 then refuses every body with a
    // Content-Length.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  int status = 0;
  std::string statusText;  // the status line after "HTTP/1.1 ", up to its CR LF
  std::string body;

  // A prefix body is complete once it holds maxBody bytes.
  bool prefixFull() const { return mode_ == BodyMode::prefix && body.size() >= maxBody_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view phrase, int, error_code&) override {
    status = code;
    // Beast takes the status line in one piece from the buffer, and accepts
    // only three digits and one blank between the version's blank and the
    // phrase: those four bytes stand just before it, as the server sent
    // them ("099 ", "500 ").
    statusText.assign(phrase.data() - 4, phrase.size() + 4);
  }
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                     error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view data, error_code& ec) override {
    switch (mode_) {
      case BodyMode::discard:
        break;
      case BodyMode::keep:
        if (maxBody_ > 0 && body.size() + data.size() > maxBody_) {
          ec = http::error::body_limit;
          return 0;
        }
        body.append(data.data(), data.size());
        break;
      case BodyMode::prefix:
        body.append(data.data(), std::min(data.size(), maxBody_ - std::min(maxBody_, body.size())));
        break;
    }
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, error_code& ec) override {
    return on_body_impl(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  const BodyMode mode_;
  const size_t maxBody_;
};

// One exchange on one connection, run step by step on a private io_context.
class Exchange {
 public:
  Exchange(const HttpRequest& request, const HttpOptions& options)
      : request_(request),
        options_(options),
        deadline_(Clock::now() + options.deadline),
        where_(hostPort(request.host, request.port)) {}

  ~Exchange() { closeSocket(); }

  HttpResult run() {
    std::string text;
    if ((result_.err = requestText(request_, text))) return result_;
    std::vector<tcp::endpoint> endpoints;
    if ((result_.err = lookupHost(request_.host, request_.port, options_, deadline_, endpoints)))
      return result_;
    if (connect(endpoints) && send(text) && readHead()) readBody();
    return result_;
  }

 private:
  // Runs the io_context until the operation just started has set done, or
  // the deadline passes; then the socket is closed, which ends the
  // operation, and the result is false.
  bool await(const bool& done) {
    while (!done) {
      if (io_.run_one_until(deadline_) > 0) continue;
      io_.restart();
      if (done || Clock::now() < deadline_) continue;
      closeSocket();
      while (!done && io_.run_one() > 0) {
      }
      return false;
    }
    return true;
  }

  void closeSocket() {
    error_code ignored;
    socket_.close(ignored);
  }

  void fail(std::string text) { result_.err = Error::of(std::move(text)); }

  void failDeadline() {
    if (result_.gotStatus)
      fail(format("body from %s not complete within %s", where_.c_str(),
                  secondsText(options_.deadline).c_str()));
    else
      fail(format("no answer from %s within %s", where_.c_str(),
                  secondsText(options_.deadline).c_str()));
  }

  void failOverLimit(const char* what) {
    fail(format("read %s: %s over the limit of %u bytes", where_.c_str(), what, kHeaderLimit));
  }

  bool connect(const std::vector<tcp::endpoint>& endpoints) {
    error_code last;
    for (const tcp::endpoint& ep : endpoints) {
      closeSocket();
      socket_.open(ep.protocol(), last);
      if (last) continue;
      bool done = false;
      socket_.async_connect(ep, [&](const error_code& ec) {
        last = ec;
        done = true;
      });
      if (!await(done)) {
        failDeadline();
        return false;
      }
      if (!last) return true;
    }
    fail(format("dial tcp %s: %s", where_.c_str(), last.message().c_str()));
    return false;
  }

  bool send(const std::string& text) {
    bool done = false;
    error_code err;
    asio::async_write(socket_, asio::buffer(text), [&](const error_code& ec, size_t) {
      err = ec;
      done = true;
    });
    if (!await(done)) {
      failDeadline();
      return false;
    }
    if (err) fail(format("write %s: %s", where_.c_str(), reasonText(err).c_str()));
    return !err;
  }

  // Reads heads up to the final one: every 1xx but 101 (never asked for) is
  // an interim answer, read past within the same deadline, and the bytes of
  // all heads count together against kHeaderLimit.
  bool readHead() {
    uint32_t interimBytes = 0;
    while (true) {
      parser_.emplace(options_.body, options_.maxBody, kHeaderLimit - interimBytes);
      bool done = false;
      error_code err;
      size_t used = 0;
      http::async_read_header(socket_, buffer_, *parser_, [&](const error_code& ec, size_t n) {
        err = ec;
        used = n;
        done = true;
      });
      if (!await(done)) {
        failDeadline();
        return false;
      }
      if (overLimit(err)) {
        failOverLimit("answer head");
        return false;
      }
      if (err) {
        fail(format("read %s: %s", where_.c_str(), reasonText(err).c_str()));
        return false;
      }
      if (parser_->status / 100 != 1 || parser_->status == 101) break;
      interimBytes += uint32_t(used);  // the parser took at most what was left
      if (interimBytes >= kHeaderLimit) {
        failOverLimit("answer head");
        return false;
      }
    }
    result_.gotStatus = true;
    result_.status = parser_->status;
    result_.statusText = parser_->statusText;
    return !options_.bodyFor || options_.bodyFor(result_.status);
  }

  // Reads the body as it comes; a prefix stops once it is full, and the rest
  // is never read. The parser takes body bytes as they arrive, so only
  // framing waiting for its line's end stays in the buffer, within its limit.
  void readBody() {
    parser_->eager(true);
    while (!parser_->is_done() && !parser_->prefixFull()) {
      bool done = false;
      error_code err;
      http::async_read_some(socket_, buffer_, *parser_, [&](const error_code& ec, size_t) {
        err = ec;
        done = true;
      });
      if (!await(done)) {
        failDeadline();
        return;
      }
      if (err == http::error::body_limit) {
        fail(format("read %s: body longer than %zu bytes", where_.c_str(), options_.maxBody));
        return;
      }
      if (overLimit(err)) {
        failOverLimit("chunk line or trailer");
        return;
      }
      if (err) {
        fail(format("read %s: %s", where_.c_str(), reasonText(err).c_str()));
        return;
      }
    }
    if (options_.body != BodyMode::discard) result_.body = std::move(parser_->body);
  }

  const HttpRequest& request_;
  const HttpOptions& options_;
  const Clock::time_point deadline_;
  const std::string where_;
  asio::io_context io_{1};
  tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_{kHeaderLimit};
  std::optional<AnswerParser> parser_;  // the head being read, then the final one
  HttpResult result_;
};

}  // namespace

HttpResult httpExchange(const HttpRequest& request, const HttpOptions& options) {
  try {
    return Exchange(request, options).run();
  } catch (const std::exception& e) {
    HttpResult r;
    r.err = Error::of(format("http %s: %s", hostPort(request.host, request.port).c_str(), e.what()));
    return r;
  } catch (...) {
    HttpResult r;
    r.err = Error::of(format("http %s: unexpected failure", hostPort(request.host, request.port).c_str()));
    return r;
  }
}

Error urlHost(std::string_view host, std::string& out) {
  if (host.find(':') != std::string_view::npos) {
    size_t pct = host.find('%');
    bool zoned = pct != std::string_view::npos;
    std::string addr(host.substr(0, pct));
    struct in6_addr a;
    if (inet_pton(AF_INET6, addr.c_str(), &a) != 1 || (zoned && pct + 1 == host.size()))
      return invalidHost(host);
    out = "[" + addr;
    if (zoned) {
      // RFC 6874: the '%' before the zone is written "%25", and a zone byte
      // that a URL does not allow is percent-encoded too.
      out += "%25";
      for (unsigned char c : host.substr(pct + 1))
        out += isUnreserved(c) ? std::string(1, char(c)) : format("%%%02X", c);
    }
    out += "]";
    return {};
  }
  bool valid = !host.empty();
  for (unsigned char c : host) valid = valid && isUnreserved(c);
  if (!valid) return invalidHost(host);
  out = std::string(host);
  return {};
}

}  // namespace qv
