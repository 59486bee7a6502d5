#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mra::agent {

// The request line of an HTTP/1.x request: method and target as sent, path without the query.
struct HttpRequestHead {
  std::string method;
  std::string target;
  std::string path;
};

// What to answer. Every answer closes its connection.
struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type and Content-Length
};

// The request line of a complete request head ("METHOD SP /target SP HTTP/1.x" CRLF ...);
// nothing when it is not one.
std::optional<HttpRequestHead> parse_request_head(std::string_view head);

// The whole answer as it goes on the wire; for HEAD, without the body but with its length.
std::string answer_text(const HttpAnswer& answer, bool head_only);

// The answer, on the wire, to the bytes a connection has sent so far: nothing while the request
// head is not complete; 431 once `max_head` bytes hold no complete head; 400 for a head that is
// no request; else `handler`'s answer, or 500 when it throws (logged).
std::optional<std::string> answer_for_request(std::string_view received, std::size_t max_head,
                                              const std::function<HttpAnswer(const HttpRequestHead&)>& handler);

// A plain HTTP/1.1 server for the status endpoint, made to stay answerable whatever local
// clients do: one thread waits on every connection at once, so an idle client costs no worker.
// At most `max_connections` are open at a time, and fewer when the process may not open that
// many files (a reserve stays for the rest of the agent); when a new one comes at the bound,
// the oldest that is not taking an answer (one still sending its request head, or one that has
// had its answer) is closed to make room, and the new one only when every open one is taking
// its answer. A new connection is read as soon as it is accepted,
// so a request already sent is answered ahead of those still trickling in. A connection is
// closed after its answer; once `head_timeout` has passed since it was accepted without a
// complete request head; or once `idle_timeout` has. A request head longer than `max_head`
// gets 431. Answers are written without blocking; when those not yet taken by their clients
// hold more than `max_output` bytes together, the oldest of them is closed. Socket time is
// real time.
class StatusHttpServer {
 public:
  struct Limits {
    std::size_t max_connections = 4096;
    std::chrono::milliseconds head_timeout{std::chrono::seconds(2)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(3)};
    std::size_t max_head = 8192;
    std::size_t max_output = std::size_t{8} << 20;
  };
  using Handler = std::function<HttpAnswer(const HttpRequestHead&)>;

  // Binds `host` (a name or an address; IPv6 without brackets) and `port` (0: a free one) and
  // starts answering on a thread named `thread_name`. Throws std::runtime_error when it cannot
  // listen.
  StatusHttpServer(const std::string& host, int port, Limits limits, Handler handler,
                   const std::string& thread_name);
  // Stops answering, closes every connection and joins the thread.
  ~StatusHttpServer();
  StatusHttpServer(const StatusHttpServer&) = delete;
  StatusHttpServer& operator=(const StatusHttpServer&) = delete;

  int port() const;
  // How many connections may be open at a time: `max_connections`, or fewer for the file limit.
  std::size_t bound() const;
  // Connections closed unanswered because the bound was reached, since the start.
  std::size_t refused() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mra::agent
