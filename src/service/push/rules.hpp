#pragma once
// The pure rules of push approval: device tokens, lifetimes, passcode presentation, masking,
// credential checks and the provider tokens (ES256 for APNs, RS256 for the FCM OAuth2 grant).
#include "database/models/push_challenge.hpp"
#include "utils/clock.hpp"

#include <boost/json/object.hpp>
#include "utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::service::push {

inline constexpr std::string_view kAPNsTopic = "com.quelt.enterpriseauthenticator";
inline constexpr std::chrono::seconds kDefaultChallengeLifetime{600};
inline constexpr std::chrono::seconds kMaxChallengeLifetime{1800};

// Drops blanks, "-", "<" and ">" and lower-cases hexadecimal digits; any other character
// leaves the (trimmed) input unchanged, so FCM tokens pass through untouched.
std::string NormalizeAPNsToken(std::string_view token);
// At least 64 characters, an even count, only 0-9 and a-f.
bool IsLikelyAPNsToken(std::string_view token);
// "production" (any case, trimmed) stays; everything else is "development".
std::string NormalizeAPNsEnv(std::string_view env);
// `expires_in` when it lies in 1..1800 seconds, else 600 seconds.
std::chrono::seconds ChallengeLifetime(std::optional<int64_t> expires_in);
// "approve"/"approved" -> "approved", "deny"/"reject"/"rejected" -> "rejected" (trimmed, any
// case); nullopt otherwise.
std::optional<std::string> DecisionOfAction(std::string_view action);
// First 6 bytes, "...", last 4 bytes of the trimmed text when it is longer than 10 bytes.
std::string MaskToken(std::string_view token);
// The digest stored for a device secret: SHA-256 as 64 lower-case hexadecimal digits.
std::string DeviceSecretDigest(std::string_view secret);
// Whether `presented` is the secret behind `stored_digest`, compared in constant time. A device
// without a stored digest (registered before secrets were issued) passes without one.
bool DeviceSecretMatches(std::string_view stored_digest, std::string_view presented);
// A device id that may start a new registration: at least 16 characters (a UUID passes).
inline constexpr size_t kMinNewDeviceIDLength = 16;
// A non-zero current user, else the number behind "totp_u_" in the account id, else 0.
int64_t InferRegisterUserID(int64_t current, std::string_view account_id);
// A service-account document with type "service_account" and non-blank project_id,
// client_email and private_key.
bool IsLikelyServiceAccountJSON(std::string_view doc);

// The location object accepted from callers and returned to them.
struct LocationInfo {
  double latitude = 0, longitude = 0, accuracy = 0;
  std::string timestamp, address, country_code;
  boost::json::object ToJson() const;
};
// Stores the location on the challenge: coordinates only when one is non-zero, accuracy only
// when positive, the country code normalised ("0" when missing).
void ApplyLocation(database::models::PushChallenge& c, const LocationInfo& loc);
// The challenge's location rebuilt from its columns; nullopt when nothing was stored.
std::optional<LocationInfo> ChallengeLocation(const database::models::PushChallenge& c);
// `detail` followed by " | address=...; country_code=...; lat=...; lon=..." when a location
// was given.
std::string AppendLocationDetail(std::string detail, const std::optional<LocationInfo>& loc);

// The APNs provider token: {"alg":"ES256","kid"} . {"iat","iss"} signed with the P-256 key of
// the PEM (PKCS#8 or SEC 1), r||s as 64 bytes.
Result<std::string> APNsProviderToken(std::string_view team_id, std::string_view key_id,
                                      std::string_view pem, TimePoint now);
// The signed assertion of the OAuth2 JWT-bearer grant for a service account (RS256).
Result<std::string> ServiceAccountAssertion(std::string_view client_email,
                                            std::string_view private_key_pem,
                                            std::string_view scope, std::string_view audience,
                                            TimePoint now);

}  // namespace korvane::service::push
