#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mra::movra {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the client wants it on the wire: the headers go out in this order and no
// other header is added besides what HTTP itself needs (Host, Content-Length).
struct HttpRequest {
  enum class Method { get, post };
  Method method = Method::get;
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent for POST only
};

// What came of a request. Only `response` is the service's word on it; after either failure
// the request may have been handled or not, and nothing says that it should not be sent again.
// - `response`: the service, or something in front of it, answered with a status.
// - `unreachable`: the way to the service failed: no name, no connection, no TLS session, a
//   connect or read timeout, a connection that ended before the whole answer came.
// - `failed`: this side failed before any answer, mostly before anything was sent: a URL or
//   protocol libcurl will not use, an option this libcurl lacks or refuses, no memory, a
//   handle that could not be made. Most of these last until the settings or the build change,
//   so they are worth an operator's attention, but none of them says anything against the
//   request itself.
// - `stopped`: the program's stop ended the request before its answer; nothing is known of it.
struct HttpResult {
  enum class Outcome { response, unreachable, failed, stopped };
  Outcome outcome = Outcome::failed;
  long status = 0;    // with a response
  std::string body;   // with a response
  std::string retry_after;  // with a response: its Retry-After header's value, if any
  std::string error;  // without one: what went wrong
};

// Moves one request and its response; classifies failures, never throws for them.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResult send(const HttpRequest& request) = 0;
};

}  // namespace mra::movra
