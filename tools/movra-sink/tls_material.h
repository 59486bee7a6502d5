#pragma once

#include <string>
#include <vector>

namespace mra::sink {

// PEM texts of a throwaway CA and of a server certificate it signed.
struct TlsMaterial {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// A fresh CA (P-256, valid a few days) and a server certificate for `hosts`: names become
// DNS subject alternative names, dotted quads IP ones. Throws std::runtime_error on failure.
TlsMaterial make_throwaway_tls(const std::vector<std::string>& hosts = {"127.0.0.1", "localhost"});

std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& text);

}  // namespace mra::sink
