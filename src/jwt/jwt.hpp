#pragma once
// Console bearer tokens: JWS compact form, HS256 under jwt.secret, claims written in a fixed
// order. Nothing is stored server-side; a token is good until its exp.
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::jwt {

inline constexpr std::string_view kAccess = "access";
inline constexpr std::string_view kRefresh = "refresh";
inline constexpr std::string_view kTemp = "temp";

// Fixed lifetime of the token between the password and the code step of the login.
inline constexpr int kTempTokenMinutes = 5;

struct Claims {
  int64_t user_id = 0;
  int64_t enterprise_id = 0;
  std::string username;
  std::string role;
  std::string token_type;
  std::optional<int64_t> exp;  // seconds since the epoch
  std::optional<int64_t> iat;
};

// Identity written into a token.
struct Subject {
  int64_t user_id = 0;
  int64_t enterprise_id = 0;
  std::string username;
  std::string role;
};

Result<std::string> GenerateAccessToken(std::string_view secret, int minutes, const Subject& who,
                                        const Clock& clock = SystemClock::Instance());
Result<std::string> GenerateRefreshToken(std::string_view secret, int hours, const Subject& who,
                                         const Clock& clock = SystemClock::Instance());
Result<std::string> GenerateTempToken(std::string_view secret, int minutes, const Subject& who,
                                      const Clock& clock = SystemClock::Instance());

// Verifies structure, algorithm (HS256 only), signature and expiry (a token without exp is
// refused); ignores token_type.
// Callers that accept access tokens must check token_type == "access" themselves. Every
// failure has kind unauthorized; texts include "unexpected signing method" and "invalid token".
Result<Claims> Parse(std::string_view token, std::string_view secret,
                     const Clock& clock = SystemClock::Instance());
// Parse, then token_type must be "temp" / "refresh", else "invalid token type".
Result<Claims> ParseTempToken(std::string_view token, std::string_view secret,
                              const Clock& clock = SystemClock::Instance());
Result<Claims> ParseRefreshToken(std::string_view token, std::string_view secret,
                                 const Clock& clock = SystemClock::Instance());

// Lower-level pieces, exposed for tests and fuzzing.
std::string EncodeClaims(const Claims& c);
std::string Sign(std::string_view signing_input, std::string_view secret);

}  // namespace korvane::jwt
