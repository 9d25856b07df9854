#pragma once
// The TLS server context for every listener (HTTPS and RadSec): TLS 1.2 and later, a certificate
// chain and private key from PEM text, the key checked against the certificate so a mismatch is
// found at start and not by the first client.
#include "utils/error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string_view>

namespace korvane::net {

Result<std::shared_ptr<boost::asio::ssl::context>> ServerTlsContext(std::string_view cert_pem,
                                                                    std::string_view key_pem);

}  // namespace korvane::net
