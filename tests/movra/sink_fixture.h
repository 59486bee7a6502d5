#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "movra/ca_bundle.h"
#include "movra_sink.h"
#include "tls_material.h"

namespace mra::testing {

// A PEM file in the test's temporary folder, removed with the object.
class TempFile {
 public:
  TempFile(const std::string& stem, const std::string& text)
      : path_(std::filesystem::path(::testing::TempDir()) /
              (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".pem")) {
    sink::write_text_file(path_.string(), text);
  }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::string path() const { return path_.string(); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

// A movra-sink in this process on 127.0.0.1 with a fresh CA, which becomes the client's CA
// bundle for the fixture's lifetime.
class SinkServer {
 public:
  explicit SinkServer(const std::string& token = "sink-token", const sink::Faults& faults = {})
      : tls_(sink::make_throwaway_tls()), ca_file_("sink-ca", tls_.ca_cert_pem), previous_bundle_(movra::ca_bundle()) {
    sink::SinkOptions options;
    options.token = token;
    options.cert_pem = tls_.server_cert_pem;
    options.key_pem = tls_.server_key_pem;
    sink_ = std::make_unique<sink::MovraSink>(options, faults);
    sink_->start();
    movra::set_ca_bundle(ca_file_.path());
  }
  ~SinkServer() {
    sink_->stop();
    movra::set_ca_bundle(previous_bundle_);
  }

  sink::MovraSink& sink() { return *sink_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(sink_->port());
  }

 private:
  sink::TlsMaterial tls_;
  TempFile ca_file_;
  std::string previous_bundle_;
  std::unique_ptr<sink::MovraSink> sink_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 on loopback: only a machine out of ports fails, and getsockname then says 0.
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace mra::testing
