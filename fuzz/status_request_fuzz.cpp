// Arbitrary bytes as what a client sent the status endpoint so far. What must hold: no answer
// while the head is incomplete and within the limit; 431 past it; otherwise exactly one
// answer, with a status line, a Content-Length that counts the body (none sent for HEAD) and
// "Connection: close"; a request line read is made of a token, a target from "/" without
// blanks or controls, and the path is the target up to its query; written back, the line
// reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/status_http.h"
#include "common/log.h"

namespace {

using namespace mra;

void require(bool holds) {
  if (!holds) std::abort();
}

constexpr std::size_t MAX_HEAD = 512;

void check_head(const agent::HttpRequestHead& head) {
  require(!head.method.empty() && head.method.find_first_of(" \r\n") == std::string::npos);
  require(!head.target.empty() && head.target.front() == '/');
  for (const char c : head.target) require(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
  require(head.path == head.target.substr(0, head.target.find('?')));
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    const auto again = agent::parse_request_head(head.method + " " + head.target + " " + version + "\r\n");
    require(again && again->method == head.method && again->target == head.target && again->path == head.path);
  }
}

// The answer must be well formed whatever the handler was asked.
void check_answer(const std::string& answer, bool head_only, std::size_t body_size) {
  require(answer.starts_with("HTTP/1.1 "));
  const auto end = answer.find("\r\n\r\n");
  require(end != std::string::npos);
  const std::string_view head(answer.data(), end + 2);
  require(head.find("\r\nConnection: close\r\n") != std::string_view::npos);
  const std::string length = "\r\nContent-Length: " + std::to_string(body_size) + "\r\n";
  require(head.find(length) != std::string_view::npos);
  require(answer.size() - (end + 4) == (head_only ? 0 : body_size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Quiet: a failing handler is logged.
  log::root().set_level(log::Level::critical);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  if (const auto head = agent::parse_request_head(received)) check_head(*head);

  bool asked = false;
  std::string body;
  const auto answer = agent::answer_for_request(received, MAX_HEAD, [&](const agent::HttpRequestHead& head) {
    require(!asked);
    asked = true;
    check_head(head);
    if (head.path == "/throw") throw std::runtime_error("a handler that fails");
    agent::HttpAnswer a;
    a.content_type = "text/plain";
    a.body = head.target;
    body = a.body;
    return a;
  });
  const auto blank_line = received.find("\r\n\r\n");
  const bool complete = blank_line != std::string_view::npos && blank_line + 4 <= MAX_HEAD;
  if (!answer) {
    require(!complete && received.size() <= MAX_HEAD);
    return 0;
  }
  if (!complete) {
    require(received.size() > MAX_HEAD && answer->starts_with("HTTP/1.1 431 "));
    check_answer(*answer, false, 0);
    return 0;
  }
  const auto request = agent::parse_request_head(received.substr(0, blank_line + 2));
  require(asked == request.has_value());
  if (!request) {
    require(answer->starts_with("HTTP/1.1 400 "));
    check_answer(*answer, false, 0);
  } else if (request->path == "/throw") {
    require(answer->starts_with("HTTP/1.1 500 "));
    check_answer(*answer, request->method == "HEAD", 0);
  } else {
    require(answer->starts_with("HTTP/1.1 200 "));
    check_answer(*answer, request->method == "HEAD", body.size());
  }
  return 0;
}
