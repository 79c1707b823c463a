/*
 * Builds the GnuTLS credentials for a QUIC server, either from PEM files or from a CA and a server
 * certificate made in memory. Failure codes pass through check, which throws, and the owning
 * wrappers then free their handles during unwinding. Generation has a fixed order: keys first,
 * then the self-signed CA, then the server certificate signed with the CA's key, and last the
 * credentials that carry it.
 */
#include "quic/tls.hpp"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>
#include <fstream>

namespace depthwarden::sim {

namespace {

// GnuTLS reports errors as negative codes, so zero and positive results pass; `what` names the
// failed step at the front of the message.
void check(int rv, const char* what) {
  if (rv < 0) throw QuicTlsError(std::string(what) + ": " + gnutls_strerror(rv));
}

// Sole owner of a key handle; copying is deleted because a second owner would deinitialise the
// same handle again.
struct Key {
  Key() { check(gnutls_x509_privkey_init(&key), "key"); }
  ~Key() { gnutls_x509_privkey_deinit(key); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  gnutls_x509_privkey_t key = nullptr;
};

struct Certificate {
  Certificate() { check(gnutls_x509_crt_init(&crt), "certificate"); }
  ~Certificate() { gnutls_x509_crt_deinit(crt); }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  gnutls_x509_crt_t crt = nullptr;
};

// GNUTLS_CURVE_TO_BITS packs a curve id into the size argument, which pins the key to P-256
// instead of leaving the curve to be picked by bit length.
void make_key(Key& key) {
  check(gnutls_x509_privkey_generate(key.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generation");
}

// Must run before the certificate is signed, since the signature covers all these fields.
void set_common(Certificate& cert, Key& key, const char* dn, unsigned serial) {
  check(gnutls_x509_crt_set_version(cert.crt, 3), "version");
  // The first byte keeps the two certificates of one issuer distinct: the CA gets 01 5a and the
  // server 02 5a.
  const unsigned char serial_bytes[] = {static_cast<unsigned char>(serial), 0x5a};
  check(gnutls_x509_crt_set_serial(cert.crt, serial_bytes, sizeof serial_bytes), "serial");
  const std::time_t now = std::time(nullptr);
  // Backdated by an hour so that a peer whose clock runs slightly behind does not see a
  // certificate from the future.
  check(gnutls_x509_crt_set_activation_time(cert.crt, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(cert.crt, now + 30L * 86400), "expiration");
  const char* error = nullptr;
  check(gnutls_x509_crt_set_dn(cert.crt, dn, &error), "name");
  check(gnutls_x509_crt_set_key(cert.crt, key.key), "public key");
  std::array<unsigned char, 64> id{};
  // Goes in as the buffer's capacity and comes back as the id's length; the id derives from the
  // public key, so the key has to be set first.
  std::size_t id_size = id.size();
  check(gnutls_x509_crt_get_key_id(cert.crt, 0, id.data(), &id_size), "key id");
  check(gnutls_x509_crt_set_subject_key_id(cert.crt, id.data(), id_size), "subject key id");
}

void add_name(Certificate& cert, const std::string& name) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    check(gnutls_x509_crt_set_subject_alt_name(cert.crt, GNUTLS_SAN_IPADDRESS, &v4, sizeof v4, GNUTLS_FSAN_APPEND),
          "address");
  } else if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    check(gnutls_x509_crt_set_subject_alt_name(cert.crt, GNUTLS_SAN_IPADDRESS, &v6, sizeof v6, GNUTLS_FSAN_APPEND),
          "address");
  } else {
    check(gnutls_x509_crt_set_subject_alt_name(cert.crt, GNUTLS_SAN_DNSNAME, name.data(),
                                               static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
          "name");
  }
}

std::string pem_of(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  // The export allocated this buffer, so it is released with GnuTLS's own function once copied.
  gnutls_free(out.data);
  return pem;
}

}  // namespace

void QuicCredentials::Free::operator()(gnutls_certificate_credentials_st* credentials) const {
  gnutls_certificate_free_credentials(credentials);
}

QuicCredentials QuicCredentials::from_files(const std::string& certificate, const std::string& private_key) {
  QuicCredentials out;
  gnutls_certificate_credentials_t raw = nullptr;
  check(gnutls_certificate_allocate_credentials(&raw), "credentials");
  // Ownership is taken before the files are loaded, so a throw from the next check still frees the
  // credentials.
  out.credentials_.reset(raw);
  check(gnutls_certificate_set_x509_key_file(raw, certificate.c_str(), private_key.c_str(), GNUTLS_X509_FMT_PEM),
        "certificate files");
  return out;
}

QuicCredentials QuicCredentials::generate(const std::vector<std::string>& names, const std::string& ca_file) {
  Key ca_key, server_key;
  make_key(ca_key);
  make_key(server_key);

  Certificate ca;
  set_common(ca, ca_key, "CN=depthwarden-sim test CA", 1);
  // 1 marks a CA, and -1 leaves the path length unlimited.
  check(gnutls_x509_crt_set_basic_constraints(ca.crt, 1, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(ca.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "usage");
  // Subject and issuer are the same certificate, which makes the CA self-signed.
  check(gnutls_x509_crt_sign2(ca.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "signing the CA");

  Certificate server;
  const std::string dn = "CN=" + (names.empty() ? std::string("localhost") : names.front());
  set_common(server, server_key, dn.c_str(), 2);
  check(gnutls_x509_crt_set_basic_constraints(server.crt, 0, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(server.crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  check(gnutls_x509_crt_set_key_purpose_oid(server.crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  for (const auto& name : names) add_name(server, name);
  // The server's authority key id repeats the CA's subject key id, which lets a verifier match the
  // certificate to its issuer.
  std::array<unsigned char, 64> id{};
  std::size_t id_size = id.size();
  check(gnutls_x509_crt_get_subject_key_id(ca.crt, id.data(), &id_size, nullptr), "CA key id");
  check(gnutls_x509_crt_set_authority_key_id(server.crt, id.data(), id_size), "authority key id");
  check(gnutls_x509_crt_sign2(server.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "signing the certificate");

  if (!ca_file.empty()) {
    std::ofstream file(ca_file, std::ios::trunc);
    file << pem_of(ca.crt);
    // Flushing here brings buffered write errors to light, and also catches a file that failed to
    // open.
    if (!file.flush()) throw QuicTlsError("cannot write " + ca_file);
  }
  QuicCredentials out;
  gnutls_certificate_credentials_t raw = nullptr;
  check(gnutls_certificate_allocate_credentials(&raw), "credentials");
  out.credentials_.reset(raw);
  // Only the server certificate is sent, so the client must already hold the CA to verify it.
  gnutls_x509_crt_t chain[] = {server.crt};
  check(gnutls_certificate_set_x509_key(raw, chain, 1, server_key.key), "server key");
  return out;
}

}  // namespace depthwarden::sim
