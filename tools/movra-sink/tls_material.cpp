/*
 * Builds a certificate authority and a server certificate in memory with OpenSSL and returns them
 * as PEM text, next to two helpers that read and write whole text files. make_throwaway_tls
 * creates the authority first, because the server certificate takes its issuer name, key
 * identifier and signature from it. The authority's private key is not returned, so nothing more
 * can be signed with it afterwards. Failures that are checked surface as std::runtime_error, and
 * the owning pointers release what was built so far.
 */
#include "tls_material.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace mra::sink {

namespace {

// The free function is part of the type, so the pointers below need not store one.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what some values are computed from: "hash" uses the subject's public key
  // and "keyid" the issuer's key identifier, so both must be in place before the call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is freed before the check that may throw.
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(added == 1, "extension");
}

// The result has no issuer, extensions or signature yet; the caller adds them, the signature last.
CertPtr new_cert(const std::string& common_name, EVP_PKEY* key) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear the number stays positive within 16 bytes; a first byte of 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr, "serial");
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates a client whose clock runs behind. The end lies 7 days,
  // 604800 seconds, from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("movra-sink"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  return cert;
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

bool is_ip_address(const std::string& host) {
  // Sixteen bytes fit an IPv6 address, the larger of the two; the parsed bytes are not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TlsMaterial make_throwaway_tls(const std::vector<std::string>& hosts) {
  check(!hosts.empty(), "no host names");
  KeyPtr ca_key = new_key();
  CertPtr ca = new_cert("movra-sink throwaway CA", ca_key.get());
  // Issuer and subject are the same: the authority signs itself.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // The signature covers the names and extensions, so it comes after them. X509_sign returns the
  // signature's length, or 0 on failure.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  KeyPtr server_key = new_key();
  CertPtr server = new_cert(hosts.front(), server_key.get());
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string alt_names;
  for (const auto& host : hosts) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (is_ip_address(host) ? "IP:" : "DNS:") + host;
  }
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names);
  // Copied from the authority's subject key identifier added above; "always" makes this fail if
  // there is none.
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  return {cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  // An empty file sets the failure state on text, not on in, and yields an empty string.
  text << in.rdbuf();
  return text.str();
}

void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing first brings out errors on buffered data, which the destructor would swallow. The old
  // content is already gone by then.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace mra::sink
