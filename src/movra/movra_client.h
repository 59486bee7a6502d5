#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/json_text.h"
#include "common/log.h"
#include "common/observation.h"
#include "common/settings.h"
#include "common/settings_schema.h"
#include "movra/http_transport.h"
#include "movra/movra_client_exception.h"
#include "movra/post_result.h"
#include "movra/reachability_listener.h"

namespace mra::movra {

// Values that override the settings of the same name; an empty text counts as not given.
struct MovraClientArgs {
  std::optional<std::string> service_url;
  std::optional<std::string> api_path;
  std::optional<std::string> token;
  std::optional<std::string> provider_key;
};

// The agent's HTTPS client for the Movra REST API. Holds only values fixed at construction
// and never retries: a MovraRetryLaterException from a POST tells the caller that a retry
// makes sense. Each sender thread owns one; it is not meant to be shared between threads.
class MovraClient {
 public:
  inline static const std::string DEFAULT_API_PATH = "/api/v1.0";
  inline static const std::string STATUS_PATH = "sensors/movraradioagent/{}/status";

  // Takes the section as given, read by the settings table, so that no settings file is needed.
  MovraClient(const common::SectionMap& settings, const MovraClientArgs& args,
              std::shared_ptr<HttpTransport> transport = {});
  MovraClient(const common::MovraServiceSettings& settings, const MovraClientArgs& args,
              std::shared_ptr<HttpTransport> transport = {});

  const std::optional<std::string>& service_url() const { return service_url_; }
  const std::string& api_path() const { return api_path_; }
  const std::string& service_root() const { return service_root_; }
  const std::optional<std::string>& provider_key() const { return provider_key_; }
  const std::string& user_agent() const { return user_agent_; }

  // service_root, a slash and `path`, joined as they are.
  std::string _movra_url(const std::string& path) const;
  // The "data" member of a successful response, or nothing when the request failed. A
  // success body that is not an object with "data" throws nlohmann::json::exception.
  std::optional<common::Json> _get(const std::string& path);
  // Throws MovraRetryLaterException for every post the service did not answer (it could not
  // be reached in time, or the request failed on this side before any answer) and for an
  // answer of 429, 502, 503 or 504 (with the wait its Retry-After asks for); and
  // common::JsonWriteError (before sending) when the payload cannot be written. Any other
  // answer is final: its data, or nothing when it was not below 400 or had no data.
  //
  // Failed posts in a row make a spell: the first logs its reason at WARNING, the others at
  // DEBUG, and the first answer after them says at INFO how many there were.
  std::optional<common::Json> _post(const std::string& path, const common::Json& payload);

  std::optional<common::Json> get_me();
  std::optional<common::Json> pulse();
  std::optional<common::Json> post_observation(const common::Observation& observation);
  std::optional<common::Json> post_heartbeat(const common::Json& data);

  // "sensors/movraradioagent/{key}/status" for this client's provider key.
  std::string status_path() const;

  // Tells `observer` how each later post_observation and post_heartbeat ended (metrics).
  void set_post_observer(PostObserver observer) { post_observer_ = std::move(observer); }
  // Tells `listener` (null: nobody) how each later post ended; it outlives the client.
  void set_reachability_listener(ReachabilityListener* listener) { reachability_ = listener; }

 private:
  HttpHeaders auth_headers() const;
  // Counts a post (sent at `sent`) that the service did not answer or answered "not now", tells
  // the listener, and logs `reason`: at WARNING for the first of a spell, at DEBUG after that
  // unless the caller's own line carried it (`reason_logged`).
  void post_failed(common::SteadyTime sent, const std::string& reason, bool reason_logged);
  // _post with the observer told of the outcome, also when _post throws.
  std::optional<common::Json> observed_post(PostKind kind, const common::Json& payload);

  std::optional<std::string> service_url_;
  std::string api_path_;
  std::string service_root_;
  std::optional<std::string> token_;
  std::optional<std::string> provider_key_;
  std::string user_agent_;
  log::Logger& logger_;
  std::shared_ptr<HttpTransport> transport_;
  PostObserver post_observer_;
  ReachabilityListener* reachability_ = nullptr;
  // How the last _post ended.
  PostResult last_result_ = PostResult::failed;
  // Posts in a row that got no answer or a "not now": the spell of failures under way, or 0.
  // A client serves one thread, so a plain count does.
  std::size_t failed_posts_ = 0;
};

}  // namespace mra::movra
