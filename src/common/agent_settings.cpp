/*
 * Splits a listen address into host and port, and tells whether a host means this machine only. A
 * malformed address gives nullopt rather than an exception, which leaves the error message to the
 * caller.
 */
#include "common/agent_settings.h"

#include <algorithm>
#include <cctype>

#include "common/platform.h"

namespace mra::common {

namespace {

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Blank text has to leave here, since substr throws when it starts at npos.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(const std::string& text) {
  const std::string t = trimmed(text);
  // The last colon splits, so "[::1]:9100" gives the host "[::1]" and the port "9100".
  const auto colon = t.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = t.substr(0, colon);
  const std::string port_text = t.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  // Five digits at most keep stoi within 99999, so it cannot overflow; signs and blanks are
  // refused too.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  const int port = std::stoi(port_text);
  if (port > 65535) return std::nullopt;
  if (std::any_of(host.begin(), host.end(), [](unsigned char c) { return std::isspace(c) != 0; })) return std::nullopt;
  return ListenAddress{host, port};
}

bool is_loopback_host(const std::string& host) {
  std::string lowered = host;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "localhost") return true;
  // No answer from the platform counts as not loopback.
  return platform::is_loopback_address(host).value_or(false);
}

}  // namespace mra::common
