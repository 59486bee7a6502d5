#pragma once

#include <functional>

namespace mra::movra {

// What a POST carried, and how it ended: answered below 400; "retry later" (no answer: the
// service could not be reached in time or the post failed on this side, or it answered 429,
// 502, 503 or 504); answered 400 or above otherwise; or failed before anything was sent (a
// payload that could not be written).
enum class PostKind { observation, heartbeat };
enum class PostResult { ok, retry, rejected, failed };

inline const char* post_kind_name(PostKind kind) { return kind == PostKind::observation ? "observation" : "heartbeat"; }

inline const char* post_result_name(PostResult result) {
  switch (result) {
    case PostResult::ok: return "ok";
    case PostResult::retry: return "retry";
    case PostResult::rejected: return "rejected";
    case PostResult::failed: return "failed";
  }
  return "failed";
}

// Told of every POST of observations and heartbeats, on the thread that posted.
using PostObserver = std::function<void(PostKind, PostResult)>;

}  // namespace mra::movra
