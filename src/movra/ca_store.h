#pragma once

#include <string>
#include <vector>

struct x509_store_st;

namespace mra::movra {

// The certificates of one or more CA bundle files, parsed once per thread and parsed again
// only when a file changes (another inode, size or modification time). Parsing the bundle took
// most of the CPU of setting up a connection beyond the handshake itself; the store holds only
// the trusted certificates, nothing of any connection. nullptr when a file cannot be read or
// holds no certificate. The store belongs to the calling thread's cache: take a reference
// (X509_STORE_up_ref) to keep it beyond the next call.
x509_store_st* thread_ca_store(const std::vector<std::string>& paths);

}  // namespace mra::movra
