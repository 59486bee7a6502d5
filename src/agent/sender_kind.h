#pragma once

#include <array>
#include <string_view>

namespace mra::agent {

// The application's sender threads: the live one on the live queue (the only one that may use
// lanes) and the history one on the history queue. Whatever walks the senders (the watchdog,
// /health, the supervisor) walks this list, so that a sender is named in one place.
enum class SenderKind { live, history };

inline constexpr std::array<SenderKind, 2> SENDER_KINDS{SenderKind::live, SenderKind::history};

// The thread's name in the log, the metrics and /health.
constexpr std::string_view sender_name(SenderKind kind) {
  return kind == SenderKind::live ? "movra_sender" : "movra_history_sender";
}

}  // namespace mra::agent
