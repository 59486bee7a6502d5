#include "movra/curl_transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "movra/ca_bundle.h"
#include "movra/ca_roots.h"
#include "movra/ca_store.h"
#include "movra/retry_after.h"

namespace mra::movra {

namespace {

// The read timeout is "no byte for that long", which libcurl has no option for: its
// low-speed check averages over a window and reacts late to a stall after a burst. This
// watchdog tracks the last moment any byte moved. Socket silence is real time, so it reads
// the steady clock, not the program's injectable one.
using Steady = std::chrono::steady_clock;
struct Transfer {
  // The connection phase (resolving, TCP, TLS) is the connect timeout's; the read timeout
  // runs from the moment the request goes out.
  bool request_sent = false;
  Steady::time_point last_activity = Steady::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  std::chrono::milliseconds idle_limit{0};
  bool idle_abort = false;
  const common::StopSource* stop = nullptr;
  bool stop_abort = false;
  std::string body;
  std::string retry_after;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  t->last_activity = Steady::now();
  return size * count;
}

// Keeps the Retry-After of the final answer: a new status line (after a 100 Continue, say)
// starts a new header block.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Steady::now();
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->retry_after.clear();
  } else if (const auto value = retry_after_header_value(line)) {
    t->retry_after.assign(*value);
  }
  return size * count;
}

int on_request(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->request_sent = true;
  t->last_activity = Steady::now();
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop != nullptr && t->stop->stop_requested()) {
    t->stop_abort = true;
    return 1;
  }
  if (!t->request_sent) return 0;
  const auto now = Steady::now();
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
  }
  if (now - t->last_activity >= t->idle_limit) {
    t->idle_abort = true;
    return 1;
  }
  return 0;
}

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The request's header lines as libcurl takes them; null when there was no memory for them.
std::unique_ptr<curl_slist, ListDeleter> header_lines(const HttpHeaders& headers) {
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto append = [&list](const std::string& line) {
    curl_slist* const head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    if (!list) list.reset(head);
    return true;
  };
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way to send a header whose value is empty.
    std::string line = name;
    line.append(value.empty() ? ";" : ": ").append(value);
    if (!append(line)) return nullptr;
  }
  // libcurl adds "Accept: */*" on its own, and "Expect: 100-continue" for large bodies.
  if (!append("Accept:") || !append("Expect:")) return nullptr;
  return list;
}

// Sets a transfer's options and remembers the first one libcurl refused. A transfer short of
// one of them is not the one we mean: it might go to a URL other than ours, over plain http,
// or trust libcurl's own CA file instead of the bundle. It is not performed at all then.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}

  template <typename Value>
  void set(CURLoption option, Value value) {
    if (code_ != CURLE_OK) return;
    code_ = curl_easy_setopt(handle_, option, value);
    if (code_ != CURLE_OK) refused_ = option;
  }

  bool all_set() const { return code_ == CURLE_OK; }

  // "cannot set CURLOPT_URL: A libcurl function was given a bad argument"
  std::string failure() const {
    const curl_easyoption* known = curl_easy_option_by_id(refused_);
    const std::string name = known != nullptr ? std::string("CURLOPT_") + known->name
                                              : "option " + std::to_string(static_cast<int>(refused_));
    return "cannot set " + name + ": " + curl_easy_strerror(code_);
  }

 private:
  CURL* handle_;
  CURLcode code_ = CURLE_OK;
  CURLoption refused_{};
};

}  // namespace

HttpResult::Outcome failure_outcome(CURLcode code, bool idle_abort) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    // The connection ended before a whole answer came: closed or reset by the service or
    // something in front of it, or the answer cut short. The request may well have been
    // handled, but no answer says so, just as after a read timeout.
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return HttpResult::Outcome::unreachable;
    case CURLE_ABORTED_BY_CALLBACK:
      return idle_abort ? HttpResult::Outcome::unreachable : HttpResult::Outcome::failed;
    // Ours: a URL or protocol libcurl will not use, an option or feature this build lacks, no
    // memory, a write callback that gave up; and whatever a newer libcurl may add.
    default:
      return HttpResult::Outcome::failed;
  }
}

namespace {

// Trusts exactly the certificates of the connection's CA files, parsed once per thread rather
// than by libcurl for every connection. The handshake and everything after it stay the
// connection's own.
CURLcode use_ca_store(CURL*, void* ssl_ctx, void* user) {
  const auto& sources = *static_cast<const CaSources*>(user);
  // The system's roots alone: libcurl fills the context's own store with them.
  if (sources.files.empty()) return CURLE_OK;
  X509_STORE* store = thread_ca_store(sources.files);
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  if (sources.native_roots) {
    // libcurl adds the system's roots to the context's own store once this returns: the
    // files' certificates go in beside them, and the thread's store stays as it was read.
    X509_STORE* own = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (cert != nullptr && X509_STORE_add_cert(own, cert) != 1) return CURLE_OUT_OF_MEMORY;
    }
    return CURLE_OK;
  }
  if (X509_STORE_up_ref(store) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
  });
}

void CurlTransport::HandleCloser::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

CurlTransport::CurlTransport(Timeouts timeouts, bool keep_alive, const common::StopSource* stop)
    : timeouts_(timeouts), stop_(stop) {
  ensure_curl_initialized();
  if (keep_alive) {
    kept_.reset(curl_easy_init());
    if (!kept_) throw std::runtime_error("libcurl could not create a handle");
  }
}

HttpResult CurlTransport::send(const HttpRequest& request) {
  if (kept_) {
    std::lock_guard lock(kept_mutex_);
    // Options back to none; the handle keeps its open connection and its TLS sessions.
    curl_easy_reset(kept_.get());
    return perform(kept_.get(), request, false);
  }
  const Handle handle(curl_easy_init());
  if (!handle) {
    HttpResult result;
    result.outcome = HttpResult::Outcome::failed;
    result.error = "libcurl could not create a handle";
    return result;
  }
  return perform(handle.get(), request, true);
}

HttpResult CurlTransport::perform(CURL* h, const HttpRequest& request, bool fresh_connection) {
  HttpResult result;

  const auto header_list = header_lines(request.headers);
  if (!header_list) {
    result.outcome = HttpResult::Outcome::failed;
    result.error = "no memory for the request's headers";
    return result;
  }

  const CaSources ca = ca_sources(ca_roots(), ca_bundle());
  char error_buffer[CURL_ERROR_SIZE] = "";
  Transfer transfer;
  transfer.idle_limit = timeouts_.read;
  transfer.stop = stop_;

  Options options(h);
  options.set(CURLOPT_URL, request.url.c_str());
  // Scheme-less URLs would otherwise be guessed as plain http.
  options.set(CURLOPT_PROTOCOLS_STR, "https");
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  // Ends in CURLE_OPERATION_TIMEDOUT, a retry like the read timeout.
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
  // No file or directory of libcurl's own: the files' store replaces whatever it would load.
  options.set(CURLOPT_CAINFO, nullptr);
  options.set(CURLOPT_CAPATH, nullptr);
  if (ca.native_roots) options.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  options.set(CURLOPT_SSL_CTX_FUNCTION, use_ca_store);
  options.set(CURLOPT_SSL_CTX_DATA, &ca);
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (fresh_connection) {
    options.set(CURLOPT_FRESH_CONNECT, 1L);
    options.set(CURLOPT_FORBID_REUSE, 1L);
  }
  options.set(CURLOPT_ERRORBUFFER, error_buffer);
  options.set(CURLOPT_HTTPHEADER, header_list.get());
  options.set(CURLOPT_WRITEFUNCTION, on_body);
  options.set(CURLOPT_WRITEDATA, &transfer);
  options.set(CURLOPT_HEADERFUNCTION, on_header);
  options.set(CURLOPT_HEADERDATA, &transfer);
  options.set(CURLOPT_XFERINFOFUNCTION, on_progress);
  options.set(CURLOPT_XFERINFODATA, &transfer);
  options.set(CURLOPT_NOPROGRESS, 0L);
  options.set(CURLOPT_PREREQFUNCTION, on_request);
  options.set(CURLOPT_PREREQDATA, &transfer);
  if (request.method == HttpRequest::Method::post) {
    options.set(CURLOPT_POST, 1L);
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    options.set(CURLOPT_POSTFIELDS, request.body.data());
  } else {
    options.set(CURLOPT_HTTPGET, 1L);
  }

  if (!options.all_set()) {
    result.outcome = HttpResult::Outcome::failed;
    result.error = options.failure();
    return result;
  }

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.outcome = HttpResult::Outcome::response;
    result.status = status;
    result.body = std::move(transfer.body);
    result.retry_after = std::move(transfer.retry_after);
    return result;
  }
  if (transfer.stop_abort) {
    result.outcome = HttpResult::Outcome::stopped;
    result.error = "the program is stopping";
    return result;
  }
  result.outcome = failure_outcome(code, transfer.idle_abort);
  if (transfer.idle_abort) {
    result.error = "no response within " + std::to_string(timeouts_.read.count()) + " ms";
  } else {
    result.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  }
  return result;
}

}  // namespace mra::movra
