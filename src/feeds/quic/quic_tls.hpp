#pragma once
// The client side of TLS inside QUIC (GnuTLS through ngtcp2's crypto helper): TLS 1.3 only, ALPN
// "quorvane-l2" required, no client certificate, the relay's certificate checked against the server
// name with the system trust store plus the PEM file named by SSL_CERT_FILE.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>

namespace depthwarden::quic_client {

struct Target;

class ClientTls {
 public:
  // Sets up the credentials and the session for `target`; `conn_ref` leads the crypto helper from the
  // session to the QUIC connection. The readable failure, or nullopt.
  std::optional<std::string> set_up(const Target& target, ngtcp2_crypto_conn_ref& conn_ref);
  gnutls_session_t session() const { return session_.get(); }
  // Whether the relay selected our application protocol (after the handshake).
  bool protocol_selected() const;
  // Why the handshake failed: the certificate check's verdict, the alert the library saw, or a
  // plain text.
  std::string failure_text(ngtcp2_conn* conn) const;

 private:
  struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_st* c) const { gnutls_certificate_free_credentials(c); }
  };
  struct SessionDeleter {
    void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
  };
  std::string server_name_;  // GnuTLS keeps a pointer to it for the verification
  std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter> credentials_;
  std::unique_ptr<gnutls_session_int, SessionDeleter> session_;
};

}  // namespace depthwarden::quic_client
