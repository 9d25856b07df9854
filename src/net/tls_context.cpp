#include "net/tls_context.hpp"

#include <boost/asio/buffer.hpp>

#include <openssl/ssl.h>

namespace korvane::net {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> ServerTlsContext(std::string_view cert_pem,
                                                       std::string_view key_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return Fail(Error::Internal("tls options: " + ec.message()));
  ctx->use_certificate_chain(boost::asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec) return Fail(Error::Invalid("load certificate: " + ec.message()));
  ctx->use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) return Fail(Error::Invalid("load private key: " + ec.message()));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Fail(Error::Invalid("private key does not match the certificate"));
  }
  return ctx;
}

}  // namespace korvane::net
