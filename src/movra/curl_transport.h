#pragma once

#include <curl/curl.h>

#include "movra/http_transport.h"
#include "movra/version.h"

namespace mra::movra {

// HTTPS over libcurl. Each request gets a handle and a connection of its own (nothing is
// shared between requests), HTTP/1.1, https only, proxies from the environment, and
// verification against the process's CA bundle (ca_bundle()) alone.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(Timeouts timeouts = DEFAULT_TIMEOUT);
  HttpResult send(const HttpRequest& request) override;

 private:
  Timeouts timeouts_;
};

// What a transfer that ended with `code` (not CURLE_OK) comes to; `idle_abort` tells whether
// the read-timeout watchdog stopped it.
HttpResult::Outcome failure_outcome(CURLcode code, bool idle_abort);

// libcurl's process-wide set-up; runs once however often it is called.
void ensure_curl_initialized();

}  // namespace mra::movra
