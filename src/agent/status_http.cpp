/*
 * Turns the bytes a connection has received into the bytes to send back, without touching a
 * socket. answer_for_request() finds the end of the head, has the request line parsed, calls the
 * handler and serialises its answer. Nothing is kept between calls, so the caller passes
 * everything received so far each time, until an answer comes back.
 */
#include "agent/status_http.h"

#include <fmt/format.h>

#include <exception>

#include "common/log.h"

namespace mra::agent {

namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace

std::optional<HttpRequestHead> parse_request_head(std::string_view head) {
  const auto end = head.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, end);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  // In "GET /health HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters from
  // 4. A line with a single space has first equal to last and is refused; extra spaces land in the
  // target, which allows none.
  if (first == std::string_view::npos || first == 0 || last == first) return std::nullopt;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  for (const char c : method) {
    if (!is_token_char(c)) return std::nullopt;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  if (target.empty() || target.front() != '/') return std::nullopt;
  for (const char c : target) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  HttpRequestHead out;
  out.method = std::string(method);
  out.target = std::string(target);
  out.path = std::string(target.substr(0, target.find('?')));
  return out;
}

std::string answer_text(const HttpAnswer& answer, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason_of(answer.status));
  if (!answer.content_type.empty()) out.append("Content-Type: ").append(answer.content_type).append("\r\n");
  out += fmt::format("Content-Length: {}\r\n", answer.body.size());
  for (const auto& [name, value] : answer.headers) out.append(name).append(": ").append(value).append("\r\n");
  out += "Connection: close\r\n\r\n";
  if (!head_only) out += answer.body;
  return out;
}

std::optional<std::string> answer_for_request(std::string_view received, std::size_t max_head,
                                              const std::function<HttpAnswer(const HttpRequestHead&)>& handler) {
  const auto end = received.find("\r\n\r\n");
  // The 4 counts the blank line's own bytes: with a limit of 8192, a head whose end is found at
  // 8188 just fits, and one at 8189 gets 431.
  if (end == std::string_view::npos || end + 4 > max_head) {
    // Exactly max_head bytes without an end still wait for more; one byte beyond settles it.
    if (received.size() <= max_head) return std::nullopt;
    HttpAnswer too_long;
    too_long.status = 431;
    return answer_text(too_long, false);
  }
  // Keeps the last line's CRLF, which the parser needs when the request line is the whole head.
  const auto request = parse_request_head(received.substr(0, end + 2));
  HttpAnswer a;
  if (!request) {
    a.status = 400;
  } else {
    try {
      a = handler(*request);
    } catch (...) {
      log::get("movraradioagent").exception(std::current_exception(), "The status endpoint failed to answer.");
      a = HttpAnswer{};
      a.status = 500;
    }
  }
  return answer_text(a, request && request->method == "HEAD");
}

}  // namespace mra::agent
