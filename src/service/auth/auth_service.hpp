#pragma once
// Console sign-in: the password step, tokens, refresh and the login bookkeeping.
#include "crypto/key_ring.hpp"
#include "jwt/cutoff.hpp"
#include "jwt/jwt.hpp"
#include "repository/pending_seed_store.hpp"
#include "repository/user_repo.hpp"
#include "service/totp/verifier.hpp"
#include "service/user/audit_entry.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvane::service::auth {

// Token type of the access token handed out while an administrator binds a first
// authenticator. The ordinary access guard refuses it ("令牌类型错误"); only the enrolment
// routes accept it.
inline constexpr std::string_view kEnrolTokenType = "enrol";

// Catalogue key of the console's answer to an end user: sign in at the portal.
inline constexpr std::string_view kPortalOnly = "login.portal_only";

struct AuthOptions {
  std::string jwt_secret;
  int access_minutes = 15;
  int refresh_hours = 8;
  std::string issuer = "Korvane";
  // Tokens issued before the last restore count for nothing; null: no such cut.
  const jwt::Cutoff* cutoff = nullptr;
};

struct AdminIdentity {
  int64_t user_id = 0;
  int64_t enterprise_id = 0;
  std::string role;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

struct BindSetup {
  std::string secret;   // plain base32 seed
  std::string qr_code;  // data URI
};

class AuthService {
 public:
  // Every collaborator must outlive the service.
  AuthService(repository::UserRepo& users, totp::Verifier& verifier, AuthOptions options,
              const crypto::KeyRing& keys, repository::PendingSeedStore& seeds,
              user::AuditSink audit = nullptr, const Clock& clock = SystemClock::Instance());

  // The password step of the console's staff (super_admin, admin, helpdesk, auditor). Unknown
  // names, staff names shared by two accounts and wrong passwords all answer "用户名或密码错误"
  // after the same bcrypt work; only a proven password learns that the account is disabled
  // ("用户已禁用") or locked ("用户已锁定，请稍后再试"). A name that only end users have is
  // Forbidden with the catalogue key kPortalOnly, whatever the password, and counts nothing.
  Result<AdminIdentity> AdminLogin(std::string_view username, std::string_view password);

  // False while an emergency bypass runs; else true when TOTP is enabled with a seed.
  Result<bool> CheckTOTPRequired(int64_t user_id);
  // The stored, unconfirmed seed of an administrator, drawn again as a QR code.
  Result<std::optional<BindSetup>> GetPendingBindSetup(
      int64_t user_id, std::string_view username, const std::map<std::string, std::string>& extras);
  // True when there is no bypass, no seed and the role is super_admin or admin.
  Result<bool> CheckRequiresBind(int64_t user_id);
  // A fresh seed held in the pending-seed store (not in the database) for the first binding.
  Result<BindSetup> BeginFirstBind(int64_t user_id, std::string_view username,
                                   const std::map<std::string, std::string>& extras);

  Result<std::string> GenerateTempToken(const jwt::Subject& who);
  // Signature, expiry and type "temp".
  Result<jwt::Claims> VerifyTempToken(std::string_view token);
  Result<TokenPair> GenerateTokens(const jwt::Subject& who);
  // An access token confined to the enrolment routes.
  Result<std::string> GenerateEnrolToken(const jwt::Subject& who);
  // Any well-signed, unexpired token (type not checked), for guards.
  Result<jwt::Claims> ParseToken(std::string_view token);
  // A new access token for a valid refresh token whose account still exists, is enabled and
  // still has the role written in the token.
  Result<std::string> RefreshAccessToken(std::string_view refresh_token);
  // The full token pair that completes a first sign-in, issued only after the account named by
  // the enrolment token is read again: it must still exist, be enabled, hold the token's role and
  // have a confirmed authenticator (a reset in the meantime gets nothing).
  Result<TokenPair> CompleteFirstSignIn(const jwt::Claims& enrol_claims);

  // The code check of login step 2 (lockout, emergency bypass, replay refusal, audit rows "verify"
  // and "verify_bypass"); error texts are shown to users as they are.
  Status VerifyTOTP(int64_t enterprise_id, std::string_view username, std::string_view code,
                    std::string_view client_ip, std::string_view user_agent);
  totp::Verifier& verifier() { return verifier_; }

  // last_login_at = now and the "login" audit row; failures are ignored.
  void RecordLoginSuccess(int64_t user_id, int64_t enterprise_id, std::string_view client_ip,
                          std::string_view user_agent);

  const AuthOptions& options() const { return options_; }
  const crypto::KeyRing& keys() const { return keys_; }
  const Clock& clock() const { return clock_; }

 private:
  // `claims` unless the token was issued before the last restore.
  Result<jwt::Claims> Honoured(Result<jwt::Claims> claims) const;
  // The account of `claims` still exists, is enabled, keeps its name and role, and (with
  // `needs_totp`) has a confirmed authenticator.
  Status CheckStillValid(const jwt::Claims& claims, bool needs_totp);

  repository::UserRepo& users_;
  totp::Verifier& verifier_;
  AuthOptions options_;
  const crypto::KeyRing& keys_;
  repository::PendingSeedStore& seeds_;
  user::AuditSink audit_;
  const Clock& clock_;
  std::string dummy_hash_;
};

}  // namespace korvane::service::auth
