#pragma once
// DKIM signatures (rsa-sha256, relaxed header and simple body canonicalisation, a fixed list of
// signed fields) and the DNS record that publishes the key.
#include "config/config.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service::notify {

inline constexpr std::string_view kDKIMSignedHeaders =
    "from:to:subject:date:message-id:mime-version:content-type:content-transfer-encoding";

struct EvpKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

// The RSA key of the first PEM block (PKCS #1 or PKCS #8; the block label is not checked).
Result<EvpKey> ParseRSAPrivateKey(std::string_view pem);

std::string CanonicalizeBodySimple(std::string_view body);
std::string CanonicalizeHeaderRelaxed(std::string_view line);
// The text that is hashed and signed: the listed header lines present in `header_block`
// (relaxed), then the DKIM-Signature header with the given tag list, joined by CRLF.
std::string BuildDKIMSigningData(std::string_view header_block,
                                 const std::vector<std::string>& names,
                                 std::string_view tags_without_signature);
// Folds the header at points that leave its relaxed form unchanged.
std::string FoldDKIMHeader(std::string_view header);

// Returns the message with a DKIM-Signature header in front of it.
Result<std::string> ApplyDKIMSignature(std::string_view message, const config::EmailConfig& cfg,
                                       std::string_view sender_address, const Clock& clock);

struct DKIMRecord {
  std::string name;   // selector._domainkey.domain
  std::string value;  // v=DKIM1; k=rsa; p=<base64 SubjectPublicKeyInfo>
};
Result<DKIMRecord> DKIMPublicRecord(std::string_view domain, std::string_view selector,
                                    std::string_view private_key_pem);

}  // namespace korvane::service::notify
