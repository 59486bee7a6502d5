#pragma once

#include <string>

struct x509_store_st;

namespace mra::movra {

// The certificates of a CA bundle file, parsed once per thread and parsed again only when the
// file changes (another inode, size or modification time). Parsing the bundle took most of
// the CPU of setting up a connection beyond the handshake itself; the store holds only the
// trusted certificates, nothing of any connection. nullptr when the file cannot be read or
// holds no certificate. The store belongs to the calling thread's cache: take a reference
// (X509_STORE_up_ref) to keep it beyond the next call.
x509_store_st* thread_ca_store(const std::string& path);

}  // namespace mra::movra
