/*
 * Prepares the GnuTLS client session that carries the TLS handshake inside QUIC, and reports how
 * that handshake ended. set_up must succeed first, because the other two methods query the session
 * it stores. After the handshake, protocol_selected confirms the application protocol, while
 * failure_text turns the session's certificate status or the connection's alert into readable
 * text.
 */
#include "feeds/quic/quic_tls.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdlib>
#include <string_view>

#include "feeds/quic/quic_url.hpp"

namespace depthwarden::quic_client {

namespace {

// TLS 1.3 only, with the AEADs QUIC can use; QUIC has no middlebox compatibility mode.
constexpr const char* k_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

std::optional<std::string> ClientTls::set_up(const Target& target, ngtcp2_crypto_conn_ref& conn_ref) {
  gnutls_certificate_credentials_t raw_credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw_credentials) != 0) return "TLS credentials failed";
  // Owned from here on, so every early return below still frees it.
  credentials_.reset(raw_credentials);
  // On success this returns the number of certificates loaded, so only a negative value is an
  // error.
  if (int rv = gnutls_certificate_set_x509_system_trust(credentials_.get()); rv < 0)
    return fmt::format("system trust store: {}", gnutls_strerror(rv));
  // GnuTLS does not look at SSL_CERT_FILE by itself; OpenSSL-based clients do, so we honour it too.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    // Adds to the system certificates already loaded rather than replacing them; a file that
    // cannot be loaded fails the whole set-up.
    if (int rv = gnutls_certificate_set_x509_trust_file(credentials_.get(), file, GNUTLS_X509_FMT_PEM);
        rv < 0)
      return fmt::format("SSL_CERT_FILE {}: {}", file, gnutls_strerror(rv));
  }
  gnutls_session_t raw_session = nullptr;
  // QUIC does not use the TLS EndOfEarlyData message, hence the second flag.
  if (gnutls_init(&raw_session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return "TLS session failed";
  session_.reset(raw_session);
  if (int rv = gnutls_priority_set_direct(session_.get(), k_priority, nullptr); rv != 0)
    return fmt::format("TLS priority: {}", gnutls_strerror(rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(session_.get()) != 0) return "QUIC TLS set-up failed";
  // GnuTLS stores only this address, and the ngtcp2 callbacks read it back during the handshake,
  // so conn_ref must stay in place as long as the session is used.
  gnutls_session_set_ptr(session_.get(), &conn_ref);
  // The session refers to the credentials without copying them, so they must outlive it.
  if (int rv = gnutls_credentials_set(session_.get(), GNUTLS_CRD_CERTIFICATE, credentials_.get()); rv != 0)
    return fmt::format("TLS credentials: {}", gnutls_strerror(rv));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(k_alpn.data())),
                      static_cast<unsigned>(k_alpn.size())};
  gnutls_alpn_set_protocols(session_.get(), &alpn, 1, GNUTLS_ALPN_MANDATORY);
  server_name_ = target.server_name;
  // The TLS server name extension carries DNS names only, so an IP target sends none.
  if (!target.server_name_is_ip) {
    gnutls_server_name_set(session_.get(), GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
  }
  // The certificate must carry the server name (an IP text is matched against the IP entries).
  gnutls_session_set_verify_cert(session_.get(), server_name_.c_str(), 0);
  return std::nullopt;
}

bool ClientTls::protocol_selected() const {
  gnutls_datum_t selected{};
  // The selected name is a length-counted buffer without a terminator, so it is compared by size.
  return gnutls_alpn_get_selected_protocol(session_.get(), &selected) == 0 &&
         std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == k_alpn;
}

std::string ClientTls::failure_text(ngtcp2_conn* conn) const {
  const unsigned status = gnutls_session_get_verify_cert_status(session_.get());
  if (status != 0) {
    gnutls_datum_t out{};
    std::string text = "certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text += fmt::format(": {}", std::string_view(reinterpret_cast<const char*>(out.data), out.size));
      // GnuTLS allocated this text; it has been copied into `text` by now.
      gnutls_free(out.data);
    }
    return text;
  }
  if (const auto alert = ngtcp2_conn_get_tls_alert(conn); alert != 0) {
    // The name is null for an alert number GnuTLS does not know.
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return fmt::format("TLS handshake failed: {}", name ? name : "alert");
  }
  return "TLS handshake failed";
}

}  // namespace depthwarden::quic_client
