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

// What came of a request. `unreachable` covers every failure after which the same request
// may well succeed later: no connection, no TLS session, a connect or read timeout, a
// connection that ended before the whole answer came.
struct HttpResult {
  enum class Outcome { response, unreachable, failed };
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
