/*
 * Passes TCP connections on to a target port, holding each chunk in a queue until its time has
 * come. An accept thread pairs a client with a new connection to the target; four threads then
 * serve the pair, a reader and a writer for each direction, with a Pipe between them. The
 * stopping_ flag ends the loops, and cut() wakes threads that are blocked. Sockets are closed only
 * after the threads using them have been joined.
 */
#include "delay_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <utility>

namespace mra::sink {

namespace {

using Steady = std::chrono::steady_clock;

// One direction of a relayed connection: chunks read, each with the moment it is due.
struct Pipe {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<Steady::time_point, std::string>> chunks;
  bool ended = false;  // the reader saw the end or an error
};

void set_no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Tries the resolved addresses in turn and keeps the first that connects. Returns -1 when the name
// does not resolve or no address answers.
int connect_to(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

struct DelayRelay::Connection {
  int client = -1;
  int target = -1;
  Pipe upstream;    // client to target
  Pipe downstream;  // target to client
  std::array<std::thread, 4> threads;
  // Counts finished threads; at 4 reap() can join them without a long wait.
  std::atomic<int> ended{0};

  void cut() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(target, SHUT_RDWR);
    // Taking each mutex for a moment closes a gap: a writer that tested stopping_ just before it
    // was set is by then really waiting, so the notification reaches it. The caller must hold
    // neither pipe's mutex.
    for (Pipe* p : {&upstream, &downstream}) {
      { std::lock_guard lock(p->mutex); }
      p->changed.notify_all();
    }
  }
};

DelayRelay::DelayRelay(std::string host, int target_port, std::chrono::milliseconds round_trip)
    : host_(std::move(host)), target_port_(target_port), round_trip_(round_trip) {}

DelayRelay::~DelayRelay() { stop(); }

int DelayRelay::start(int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("cannot resolve " + host_);
  }
  listener_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  const int reuse = 1;
  if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  const bool bound = listener_ >= 0 && ::bind(listener_, found->ai_addr, found->ai_addrlen) == 0 &&
                     ::listen(listener_, 64) == 0;
  freeaddrinfo(found);
  if (!bound) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    throw std::runtime_error("cannot listen on " + host_ + ":" + std::to_string(port));
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // With port 0 the system picks the number, so it is read back from the socket.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  const int bound_port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                                       : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return bound_port;
}

void DelayRelay::stop() {
  // The flag is never cleared, so a stopped relay cannot be started again. The acceptor is joined
  // first, so that the listener is closed out of use and no connection joins the list any more.
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  std::lock_guard lock(mutex_);
  for (auto& c : connections_) c->cut();
  for (auto& c : connections_) {
    for (auto& t : c->threads) {
      if (t.joinable()) t.join();
    }
    ::close(c->client);
    ::close(c->target);
  }
  connections_.clear();
}

void DelayRelay::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    // In slices, so that stop() needs nothing but the flag.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int target = connect_to(host_, target_port_);
    if (target < 0) {
      ::close(client);
      continue;
    }
    set_no_delay(client);
    set_no_delay(target);
    auto connection = std::make_shared<Connection>();
    connection->client = client;
    connection->target = target;
    // Ended connections are collected here, when a new one arrives, and by stop().
    reap();
    relay(connection);
  }
}

void DelayRelay::relay(const std::shared_ptr<Connection>& c) {
  // Whole milliseconds: a round trip of 25 gives 12 each way.
  const auto half = round_trip_ / 2;
  auto reader = [this, c, half](int from, Pipe& pipe, std::chrono::milliseconds first_extra) {
    std::string buffer(64 * 1024, '\0');
    for (bool first = true;; first = false) {
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      std::lock_guard lock(pipe.mutex);
      if (n <= 0 || stopping_.load()) {
        pipe.ended = true;
        break;
      }
      // With a round trip of 100 ms, a client's first chunk read at 0 is due at 150. A second one
      // read at 10 is due at 60, but it waits behind the first, as the writer takes chunks in
      // order.
      pipe.chunks.emplace_back(Steady::now() + half + (first ? first_extra : std::chrono::milliseconds(0)),
                               buffer.substr(0, static_cast<size_t>(n)));
      pipe.changed.notify_all();
    }
    pipe.changed.notify_all();
    ++c->ended;
  };
  auto writer = [this, c](int to, Pipe& pipe) {
    for (;;) {
      std::unique_lock lock(pipe.mutex);
      pipe.changed.wait(lock, [&] { return !pipe.chunks.empty() || pipe.ended || stopping_.load(); });
      if (stopping_.load()) break;
      // An empty queue here means that the reader has ended. Only the sending side is shut, so the
      // other direction can go on.
      if (pipe.chunks.empty()) {
        // Everything before the end went out: the end follows.
        ::shutdown(to, SHUT_WR);
        break;
      }
      const auto due = pipe.chunks.front().first;
      // The wait gives up the mutex, so the reader keeps queueing meanwhile. New chunks wake it
      // without ending it; only stopping_ does.
      if (pipe.changed.wait_until(lock, due, [&] { return stopping_.load(); })) break;
      std::string chunk = std::move(pipe.chunks.front().second);
      pipe.chunks.pop_front();
      // A blocked send must not hold up the reader, and cut() below takes this same mutex.
      lock.unlock();
      size_t sent = 0;
      while (sent < chunk.size()) {
        const ssize_t n = ::send(to, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (sent < chunk.size()) {
        // The far end is gone: so is the connection, both ways.
        c->cut();
        break;
      }
    }
    ++c->ended;
  };
  // Held until the connection is in the list. The accept loop calls reap() before relay(), not
  // inside it, because both take this mutex.
  std::lock_guard lock(mutex_);
  c->threads[0] = std::thread(reader, c->client, std::ref(c->upstream), round_trip_);
  c->threads[1] = std::thread(writer, c->target, std::ref(c->upstream));
  c->threads[2] = std::thread(reader, c->target, std::ref(c->downstream), std::chrono::milliseconds(0));
  c->threads[3] = std::thread(writer, c->client, std::ref(c->downstream));
  connections_.push_back(c);
}

void DelayRelay::reap() {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->ended.load() < 4) {
      ++it;
      continue;
    }
    for (auto& t : (*it)->threads) t.join();
    ::close((*it)->client);
    ::close((*it)->target);
    it = connections_.erase(it);
  }
}

}  // namespace mra::sink
