#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/stop_source.h"
#include "movra/http_transport.h"
#include "movra/version.h"

namespace mra::movra {

// HTTPS over libcurl: HTTP/1.1, https only, proxies from the environment, and verification
// against the process's CA bundle (ca_bundle()), the system's roots or both (ca_roots()). By default each request gets a handle
// and a connection of its own, and nothing is shared between requests. With `keep_alive` one
// handle serves every request and its connection stays open for the next one; libcurl drops a
// connection that failed or that the service closed, and makes a new one. A kept-alive
// transport sends one request at a time.
//
// With a `stop` source, a stop ends a request in flight within about a second (libcurl looks at
// it at least that often, also while it resolves, connects or waits for an answer), with the
// outcome `stopped`: a stop never waits out a request's deadline.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(Timeouts timeouts = DEFAULT_TIMEOUT, bool keep_alive = false,
                         const common::StopSource* stop = nullptr);
  HttpResult send(const HttpRequest& request) override;

  bool keep_alive() const { return kept_ != nullptr; }

 private:
  struct HandleCloser {
    void operator()(CURL* handle) const;
  };
  using Handle = std::unique_ptr<CURL, HandleCloser>;

  HttpResult perform(CURL* handle, const HttpRequest& request, bool fresh_connection);

  Timeouts timeouts_;
  const common::StopSource* const stop_;
  std::mutex kept_mutex_;
  Handle kept_;
};

// What a transfer that ended with `code` (not CURLE_OK) comes to: `unreachable` for the
// failures of the way to the service, `failed` for every other one, this side's, known or not;
// `idle_abort` tells whether the read-timeout watchdog stopped it.
HttpResult::Outcome failure_outcome(CURLcode code, bool idle_abort);

// libcurl's process-wide set-up; runs once however often it is called.
void ensure_curl_initialized();

}  // namespace mra::movra
