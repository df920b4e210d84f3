// A small plain-HTTP/1.1 client for the reports and the metadata probes: one
// exchange per call on a fresh connection, bounded as a whole by one
// deadline (the name lookup, the connection, the request, the answer and the
// reading of its body together). No proxy is ever used and no redirect is
// followed: a 3xx answer is returned like any other status. Interim answers
// (every 1xx but 101, which is final) are read past to the final one. Of an
// answer, besides the body the mode keeps, at most 64 KiB are held: the
// heads together, then each chunk-size line or the trailers; an answer past
// that fails at once.
#pragma once

#include <netdb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  // The server as configured or as an endpoint holds it: a name, an IPv4
  // literal or an IPv6 literal without brackets (a zone after '%').
  std::string host;
  uint16_t port = 80;
  std::string target = "/";  // path and query
  // Sent after Host (which the client writes from host and port), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;           // a POST states its length (Content-Length)
  bool closeAfter = false;    // "Connection: close"
};

// What the client does with the answer's body.
enum class BodyMode {
  discard,  // read to its end in pieces, with no size limit, and dropped
  keep,     // kept whole; a body longer than maxBody (unless 0) is a failed read
  prefix,   // the first maxBody bytes are kept and the rest is never read
};

using LookupFunction = int (*)(const char* host, const char* service,
                               const struct addrinfo* hints, struct addrinfo** result);

struct HttpOptions {
  std::chrono::milliseconds deadline{5000};
  BodyMode body = BodyMode::discard;
  size_t maxBody = 0;
  // The statuses whose body is read; empty: every status. The body of any
  // other status is closed unread (no error, no body in the result).
  std::function<bool(int status)> bodyFor;
  // The name lookup, getaddrinfo unless a test stands in. It runs on a
  // helper thread that the deadline abandons, so a resolver that never
  // answers cannot hold the caller past the deadline.
  LookupFunction lookup = nullptr;
};

struct HttpResult {
  // Set on every failure. When gotStatus is false the exchange failed before
  // the final status arrived (no connection, lookup, lost connection, no
  // valid answer, heads over their limit, deadline); when true, reading the
  // body failed (cut, reset, too slow, too long, framing over its limit).
  Error err;
  bool gotStatus = false;
  int status = 0;  // of the final answer
  // The final status line after the protocol version and its blank, exactly
  // as the server sent it up to the line's end: "500 Kaput Today", "500 "
  // for an empty reason phrase, "099 Odd".
  std::string statusText;
  std::string body;  // for BodyMode::keep and BodyMode::prefix
};

// One exchange. Never throws; every failure is a value in the result. The
// error texts name the host and the reason ("dial tcp 127.0.0.1:6273:
// Connection refused", "lookup example.invalid: Name or service not known",
// "lookup example.com: no answer within 5s", "no answer from
// 127.0.0.1:6273 within 5s", "read 127.0.0.1:6273: connection closed by the
// server", "body from 127.0.0.1:6273 not complete within 5s", "read
// 127.0.0.1:6273: answer head over the limit of 65536 bytes" before the
// status, "read 127.0.0.1:6273: chunk line or trailer over the limit of
// 65536 bytes" after it). A host that urlHost refuses, a method that is no
// token, a target with a blank or a control byte, or a header that is no
// token or holds a line break fails before anything is sent.
HttpResult httpExchange(const HttpRequest& request, const HttpOptions& options);

// The host as it stands in a URL and in the Host header: an IPv6 literal in
// brackets with a zone index written as "%25" ("[fe80::1%25eth0]"), any other
// text as it is when every byte is a letter, a digit or one of "-._~".
// Fails for any other text, with an error that names it.
Error urlHost(std::string_view host, std::string& out);

}  // namespace qv
