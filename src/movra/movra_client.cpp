#include "movra/movra_client.h"

#include <fmt/format.h>

#include <iostream>

#include "common/clock.h"
#include "movra/curl_transport.h"
#include "movra/retry_after.h"
#include "movra/uri_reference.h"
#include "movra/version.h"

namespace mra::movra {

namespace {

std::optional<std::string> given(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

// Answers that say "not now" rather than "not this": a gateway in front of the service or the
// service itself is down for a while, or asks the client to slow down.
bool is_not_now(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

std::optional<std::string> first_of(const std::optional<std::string>& argument,
                                    const std::optional<std::string>& setting) {
  if (auto a = given(argument)) return a;
  return setting;
}

}  // namespace

MovraClient::MovraClient(const common::SectionMap& settings, const MovraClientArgs& args,
                         std::shared_ptr<HttpTransport> transport)
    : MovraClient(common::read_movra_service_settings(settings), args, std::move(transport)) {}

MovraClient::MovraClient(const common::MovraServiceSettings& settings, const MovraClientArgs& args,
                         std::shared_ptr<HttpTransport> transport)
    : service_url_(first_of(args.service_url, settings.service_url)),
      api_path_(first_of(args.api_path, settings.api_path).value_or(DEFAULT_API_PATH)),
      service_root_(service_url_ ? resolve_reference(*service_url_, api_path_) : api_path_),
      token_(first_of(args.token, settings.token)),
      provider_key_(first_of(args.provider_key, settings.provider_key)),
      user_agent_(fmt::format("movra-radio-agent/{}, trbonet/{}", version_string, trbonet_version)),
      logger_(log::get("MovraClient")),
      transport_(transport ? std::move(transport) : std::make_shared<CurlTransport>()) {
  std::cout << "service_root: " << service_root_ << std::endl;
}

std::string MovraClient::_movra_url(const std::string& path) const { return service_root_ + "/" + path; }

std::string MovraClient::status_path() const {
  return "sensors/movraradioagent/" + percent_encode_segment(provider_key_.value_or("")) + "/status";
}

HttpHeaders MovraClient::auth_headers() const {
  return {{"Authorization", "Bearer " + token_.value_or("")},
          {"Accept-Type", "application/json"},
          {"X-ZTB-APPLICATION-ID", "radios"}};
}

std::optional<common::Json> MovraClient::_get(const std::string& path) {
  HttpRequest request;
  request.method = HttpRequest::Method::get;
  request.url = _movra_url(path);
  request.headers.emplace_back("User-Agent", user_agent_);
  for (auto& h : auth_headers()) request.headers.push_back(std::move(h));

  const HttpResult result = transport_->send(request);
  // Ended by the program's stop: not the service's fault, nothing to warn about.
  if (result.outcome == HttpResult::Outcome::stopped) return std::nullopt;
  if (result.outcome == HttpResult::Outcome::unreachable) {
    logger_.warning("Timemout in request for MOVRA resource. {}", request.url);
  } else if (result.outcome == HttpResult::Outcome::failed) {
    logger_.warning("Exception when getting MOVRA resource. {}", request.url);
  }
  if (result.outcome == HttpResult::Outcome::response && result.status < 400) {
    return common::Json::parse(result.body).at("data");
  }
  logger_.warning("Failure in GET to MOVRA {}", path);
  return std::nullopt;
}

std::optional<common::Json> MovraClient::_post(const std::string& path, const common::Json& payload) {
  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = _movra_url(path);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("User-Agent", user_agent_);
  for (auto& h : auth_headers()) request.headers.push_back(std::move(h));
  last_result_ = PostResult::failed;
  // Written before anything is sent: a payload JSON cannot carry fails here, at the caller.
  request.body = common::json_text(payload);

  const common::SteadyTime sent = common::clock().steady_now();
  const HttpResult result = transport_->send(request);
  // Only an answer may end an event's way: whatever failed before one, here or on the way,
  // leaves the event to be sent again.
  if (result.outcome == HttpResult::Outcome::stopped) {
    // The program is stopping: the event stays queued (and in the outbox) for the next start,
    // and the service is not counted as failing.
    last_result_ = PostResult::retry;
    throw MovraRetryLaterException("Failed to post to MOVRA.");
  }
  if (result.outcome == HttpResult::Outcome::failed) {
    last_result_ = PostResult::retry;
    // Likely to fail every post until the settings or the build change: an error for every
    // one, as for a post the service refused.
    logger_.exception(std::make_exception_ptr(MovraClientException(result.error)),
                      "Posting observation. provider_key: {}, path: {}, message: {}", provider_key_.value_or(""),
                      path, "<no response text>");
    post_failed(sent, result.error, true);
    throw MovraRetryLaterException("Failed to post to MOVRA.");
  }
  if (result.outcome == HttpResult::Outcome::unreachable) {
    last_result_ = PostResult::retry;
    logger_.warning("Timeout when posting to MOVRA. {}", request.url);
    // The warning's words cover a refused connection and a failed certificate check too; the
    // transport's own reason tells them apart.
    post_failed(sent, result.error, false);
    throw MovraRetryLaterException("Failed to post to MOVRA.");
  }
  if (is_not_now(result.status)) {
    last_result_ = PostResult::retry;
    logger_.warning("Timeout when posting to MOVRA. {} answered {}", request.url, result.status);
    post_failed(sent, fmt::format("it answered {}", result.status), true);
    throw MovraRetryLaterException("Failed to post to MOVRA.",
                                   retry_after_delay(result.retry_after, common::clock().now()));
  }
  if (failed_posts_ > 0) {
    logger_.info("MOVRA answers again after {} failed posts", failed_posts_);
    failed_posts_ = 0;
  }
  if (reachability_ != nullptr) reachability_->answered();
  const bool success = result.status < 400;
  last_result_ = success ? PostResult::ok : PostResult::rejected;
  try {
    if (!success) {
      logger_.info("Failed post observation: {}", result.body);
      throw MovraClientException(fmt::format("MOVRA API Response is {}", result.status));
    }
    return common::Json::parse(result.body).at("data");
  } catch (const std::exception&) {
    logger_.exception(std::current_exception(), "Posting observation. provider_key: {}, path: {}, message: {}",
                      provider_key_.value_or(""), path, success ? result.body : "<no response text>");
  }
  return std::nullopt;
}

void MovraClient::post_failed(common::SteadyTime sent, const std::string& reason, bool reason_logged) {
  if (reachability_ != nullptr) reachability_->not_answered(sent, reason);
  // A service that is down fails every post until it is back: its reason once at WARNING is
  // enough to tell an outage from a wrong address, and keeps the log readable for hours of it.
  if (failed_posts_++ == 0) {
    logger_.warning("MOVRA cannot be reached: {}; further failures are logged at debug level until it answers",
                    reason.empty() ? "no reason given" : reason);
  } else if (!reason_logged && !reason.empty()) {
    logger_.debug("The post did not reach MOVRA: {}", reason);
  }
}

std::optional<common::Json> MovraClient::get_me() { return _get("user/me"); }

std::optional<common::Json> MovraClient::pulse() {
  try {
    return _get("status");
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<common::Json> MovraClient::post_observation(const common::Observation& observation) {
  const common::Json body = observation.to_json();
  if (logger_.is_enabled_for(log::Level::debug)) {
    logger_.debug("Posting observation: {}", body.dump(-1, ' ', false, common::Json::error_handler_t::replace));
  }
  return observed_post(PostKind::observation, body);
}

std::optional<common::Json> MovraClient::post_heartbeat(const common::Json& data) {
  return observed_post(PostKind::heartbeat, data);
}

std::optional<common::Json> MovraClient::observed_post(PostKind kind, const common::Json& payload) {
  if (!post_observer_) return _post(status_path(), payload);
  try {
    auto data = _post(status_path(), payload);
    post_observer_(kind, last_result_);
    return data;
  } catch (...) {
    post_observer_(kind, last_result_);
    throw;
  }
}

}  // namespace mra::movra
