#pragma once
// The TLS side of the simulator's QUIC endpoint (GnuTLS): server credentials from PEM files, or a
// private CA and a server certificate made at start, so a test can trust the CA (SSL_CERT_FILE).

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct gnutls_certificate_credentials_st;

namespace depthwarden::sim {

struct QuicTlsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class QuicCredentials {
 public:
  // From a PEM certificate chain and its key.
  static QuicCredentials from_files(const std::string& certificate, const std::string& private_key);
  // A fresh CA and a server certificate signed by it for `names` (host names and IP addresses as
  // text). The CA's certificate, in PEM, is written to `ca_file` when it is not empty.
  static QuicCredentials generate(const std::vector<std::string>& names, const std::string& ca_file);

  gnutls_certificate_credentials_st* get() const { return credentials_.get(); }

 private:
  struct Free {
    void operator()(gnutls_certificate_credentials_st* credentials) const;
  };
  std::unique_ptr<gnutls_certificate_credentials_st, Free> credentials_;
};

}  // namespace depthwarden::sim
