/*
 * Builds one server TLS context from PEM text, returned as a shared pointer. Protocols below TLS
 * 1.2 are switched off, TLS 1.2 is narrowed to the cipher list below, and renegotiation and
 * compression are disabled. The certificate chain and key are then loaded and checked against each
 * other. Each step stops at its first failure with an error naming that step; option and cipher
 * failures are internal, while certificate and key problems are reported as invalid input.
 */
#include "net/tls_context.hpp"

#include <boost/asio/buffer.hpp>

#include <openssl/ssl.h>

namespace korvane::net {

namespace ssl = boost::asio::ssl;

namespace {
// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, in this order of preference;
// SSL_CTX_set_cipher_list governs TLS 1.2 and below only.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
}  // namespace

Result<std::shared_ptr<ssl::context>> ServerTlsContext(std::string_view cert_pem,
                                                       std::string_view key_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return Fail(Error::Internal("tls options: " + ec.message()));
  // TLS 1.2 suites with forward secrecy and authenticated encryption only; TLS 1.3 suites are
  // OpenSSL's defaults, which are all of that kind.
  if (SSL_CTX_set_cipher_list(ctx->native_handle(), kTls12Ciphers) != 1) {
    return Fail(Error::Internal("tls cipher list refused"));
  }
  // These options go straight to OpenSSL because the asio context offers no setter for them.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  ctx->use_certificate_chain(boost::asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec) return Fail(Error::Invalid("load certificate: " + ec.message()));
  ctx->use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) return Fail(Error::Invalid("load private key: " + ec.message()));
  // This check needs both the chain and the key loaded first; it compares the key with the leaf
  // certificate.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Fail(Error::Invalid("private key does not match the certificate"));
  }
  return ctx;
}

}  // namespace korvane::net
