/*
 * Implements the console's sign-in steps over the user repository, the TOTP verifier, the key ring
 * and the pending-seed store. AdminLogin checks the password, and the TOTP and bind methods decide
 * on and prepare the second factor. Temp, enrolment, access and refresh tokens are signed with
 * options_.jwt_secret, and each token parsed here passes through Honoured. RefreshAccessToken and
 * CompleteFirstSignIn read the account again through CheckStillValid before they issue anything.
 */
#include "service/auth/auth_service.hpp"

#include "crypto/password.hpp"
#include "logger/logger.hpp"
#include "service/totp/totp.hpp"
#include "service/user/roles.hpp"
#include "utils/encoding.hpp"
#include "utils/random.hpp"

namespace korvane::service::auth {

namespace {

constexpr std::string_view kBadCredentials = "用户名或密码错误";
// One text for every reason CheckStillValid or CompleteFirstSignIn refuses, so the answer does not
// tell which check failed.
constexpr std::string_view kAccountGone = "account no longer valid";

}  // namespace

AuthService::AuthService(repository::UserRepo& users, totp::Verifier& verifier, AuthOptions options,
                         const crypto::KeyRing& keys, repository::PendingSeedStore& seeds,
                         user::AuditSink audit, const Clock& clock)
    : users_(users),
      verifier_(verifier),
      options_(std::move(options)),
      keys_(keys),
      seeds_(seeds),
      audit_(std::move(audit)),
      clock_(clock),
      // Unknown names are compared against this hash so they cost as much as a wrong password.
      dummy_hash_(crypto::DecoyHash()) {}

Result<AdminIdentity> AuthService::AdminLogin(std::string_view username,
                                              std::string_view password) {
  auto found = users_.GetStaffByUsername(std::string(username));
  // Lookup errors other than not-found are logged, but they still get the bad-credentials answer
  // below.
  if (!found && !found.error().IsNotFound()) {
    logger::L().Warn("get user failed",
                     {{"username", std::string(username)}, {"error", found.error().Describe()}});
  }
  if (!found) {
    // The password of an end user is never looked at here: right or wrong, the answer, its
    // cost and the account's counters are the same, so the console tells nothing about it.
    (void)crypto::CheckPassword(password, dummy_hash_);
    // Only a clean not-found asks whether an end user has the name; an error from that query is
    // ignored and falls through to bad credentials.
    if (found.error().IsNotFound()) {
      if (auto end_user = users_.HasEndUserNamed(std::string(username)); end_user && *end_user) {
        return Fail(Error::Forbidden(std::string(kPortalOnly)));
      }
    }
    return Fail(Error::Unauthorized(std::string(kBadCredentials)));
  }
  // The log records the role and the stored hash's length, never the password or the hash.
  logger::L().Info("login attempt", {{"username", std::string(username)},
                                     {"role", found->Role},
                                     {"password_hash_len", found->Password.size()}});
  if (!crypto::CheckPassword(password, found->Password)) {
    logger::L().Warn("password check failed", {{"username", std::string(username)}});
    return Fail(Error::Unauthorized(std::string(kBadCredentials)));
  }
  if (found->Status == 0) return Fail(Error::Unauthorized("用户已禁用"));
  // A locked super_admin is unlocked and let in whatever Unlock returns; every other role is
  // refused while the lock lasts.
  if (found->IsLocked(clock_.Now())) {
    if (found->Role != user::kSuperAdmin) {
      return Fail(Error::Unauthorized("用户已锁定，请稍后再试"));
    }
    (void)users_.Unlock(found->ID);
  }
  return AdminIdentity{found->ID, found->EnterpriseID, found->Role};
}

Result<bool> AuthService::CheckTOTPRequired(int64_t user_id) {
  auto u = users_.GetByID(user_id);
  if (!u) return Fail(u.error());
  if (u->HasActiveBypass(clock_.Now())) return false;
  return u->TOTPEnabled == 1 && !u->TOTPSecret.empty();
}

Result<std::optional<BindSetup>> AuthService::GetPendingBindSetup(
    int64_t user_id, std::string_view username, const std::map<std::string, std::string>& extras) {
  auto u = users_.GetByID(user_id);
  if (!u) return Fail(u.error());
  // No pending setup exists when TOTP is already confirmed or no seed is stored, and this empty
  // optional is a success, not an error.
  if (u->TOTPEnabled != 0 || u->TOTPSecret.empty()) return std::optional<BindSetup>();
  // The seed is stored sealed and is opened with keys_ before it goes into the otpauth URI; the
  // extras are added as further URI parameters.
  auto seed = keys_.Open(u->TOTPSecret);
  if (!seed) return Fail(seed.error().Shown("解密种子失败"));
  auto uri =
      totp::AppendOtpauthParams(totp::PendingBindURI(options_.issuer, username, *seed), extras);
  auto qr = totp::GenerateQRCodeBase64(uri, 256);
  if (!qr) return Fail(qr.error());
  return std::optional<BindSetup>(BindSetup{*seed, *qr});
}

Result<bool> AuthService::CheckRequiresBind(int64_t user_id) {
  auto u = users_.GetByID(user_id);
  if (!u) return Fail(u.error());
  if (u->HasActiveBypass(clock_.Now())) return false;
  return u->TOTPSecret.empty() && user::IsConsoleRole(u->Role);
}

Result<BindSetup> AuthService::BeginFirstBind(int64_t user_id, std::string_view username,
                                              const std::map<std::string, std::string>& extras) {
  auto key = totp::GenerateSecret(options_.issuer, username);
  if (!key) return Fail(Error::Internal("生成TOTP密钥失败"));
  auto qr = totp::GenerateQRCodeBase64(totp::AppendOtpauthParams(key->uri, extras), 256);
  if (!qr) return Fail(Error::Internal("生成二维码失败"));
  // The seed is saved only after both the key and the QR code were made, so a failure leaves the
  // pending store as it was.
  seeds_.Save(user_id, key->secret);
  return BindSetup{key->secret, *qr};
}

Result<std::string> AuthService::GenerateTempToken(const jwt::Subject& who) {
  return jwt::GenerateTempToken(options_.jwt_secret, jwt::kTempTokenMinutes, who, clock_);
}

Result<jwt::Claims> AuthService::VerifyTempToken(std::string_view token) {
  return Honoured(jwt::ParseTempToken(token, options_.jwt_secret, clock_));
}

Result<jwt::Claims> AuthService::Honoured(Result<jwt::Claims> claims) const {
  // Errors pass through unchanged, and with no cutoff configured every valid token is honoured.
  if (claims && options_.cutoff && !options_.cutoff->Honours(*claims)) {
    return Fail(Error::Unauthorized("token issued before the last restore"));
  }
  return claims;
}

Result<TokenPair> AuthService::GenerateTokens(const jwt::Subject& who) {
  auto access = jwt::GenerateAccessToken(options_.jwt_secret, options_.access_minutes, who, clock_);
  if (!access) return Fail(access.error());
  auto refresh =
      jwt::GenerateRefreshToken(options_.jwt_secret, options_.refresh_hours, who, clock_);
  if (!refresh) return Fail(refresh.error());
  return TokenPair{*access, *refresh};
}

Result<std::string> AuthService::GenerateEnrolToken(const jwt::Subject& who) {
  // This token is assembled and signed here rather than by a jwt:: generator, so the refusal of an
  // empty secret is made here too.
  if (options_.jwt_secret.empty()) {
    return Fail(Error::Invalid("jwt secret is empty: refusing to sign"));
  }
  // The last two claim fields are now plus access_minutes*60 seconds, and now, both in Unix
  // seconds: with 15 minutes at now=1000, they are 1900 and 1000. The minutes are widened to
  // int64_t before the multiplication.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch());
  jwt::Claims c{who.user_id,
                who.enterprise_id,
                who.username,
                who.role,
                std::string(kEnrolTokenType),
                now.count() + int64_t{options_.access_minutes} * 60,
                now.count()};
  // The header and the claims are each base64url-encoded and joined by "."; the HS256 signature of
  // that text is appended after a further ".".
  std::string input = utils::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      utils::Base64URLEncode(jwt::EncodeClaims(c));
  return input + "." + jwt::Sign(input, options_.jwt_secret);
}

Result<jwt::Claims> AuthService::ParseToken(std::string_view token) {
  return Honoured(jwt::Parse(token, options_.jwt_secret, clock_));
}

Result<std::string> AuthService::RefreshAccessToken(std::string_view refresh_token) {
  // A token from before the last restore is refused before the account is read.
  auto claims = Honoured(jwt::ParseRefreshToken(refresh_token, options_.jwt_secret, clock_));
  if (!claims) return Fail(claims.error());
  // The account is read again: a refresh token must not outlive a disabled or deleted account
  // or a role change.
  if (auto st = CheckStillValid(*claims, false); !st) return Fail(st.error());
  // The subject comes from the refresh claims, which CheckStillValid has just matched against the
  // stored account.
  return jwt::GenerateAccessToken(
      options_.jwt_secret, options_.access_minutes,
      jwt::Subject{claims->user_id, claims->enterprise_id, claims->username, claims->role}, clock_);
}

Status AuthService::CheckStillValid(const jwt::Claims& claims, bool needs_totp) {
  // The account is looked up inside the token's enterprise, so a user id from another enterprise
  // is not found; any lookup failure, not only not-found, answers kAccountGone.
  auto u = users_.GetInEnterprise(claims.enterprise_id, claims.user_id);
  if (!u) return Fail(Error::Unauthorized(std::string(kAccountGone)));
  // Status must be exactly 1, and a role or username that changed since the token was issued also
  // voids it.
  if (u->Status != 1 || u->Role != claims.role || u->Username != claims.username) {
    return Fail(Error::Unauthorized(std::string(kAccountGone)));
  }
  if (needs_totp && (u->TOTPEnabled != 1 || u->TOTPSecret.empty())) {
    return Fail(Error::Unauthorized(std::string(kAccountGone)));
  }
  return {};
}

Result<TokenPair> AuthService::CompleteFirstSignIn(const jwt::Claims& enrol_claims) {
  // Only an enrolment token may complete a first sign-in, and its type is checked before the
  // account is read.
  if (enrol_claims.token_type != kEnrolTokenType) {
    return Fail(Error::Unauthorized(std::string(kAccountGone)));
  }
  if (auto st = CheckStillValid(enrol_claims, true); !st) return Fail(st.error());
  return GenerateTokens(jwt::Subject{enrol_claims.user_id, enrol_claims.enterprise_id,
                                     enrol_claims.username, enrol_claims.role});
}

Status AuthService::VerifyTOTP(int64_t enterprise_id, std::string_view username,
                               std::string_view code, std::string_view client_ip,
                               std::string_view user_agent) {
  return verifier_.VerifyTOTP(enterprise_id, username, code, client_ip, user_agent);
}

void AuthService::RecordLoginSuccess(int64_t user_id, int64_t enterprise_id,
                                     std::string_view client_ip, std::string_view user_agent) {
  (void)users_.UpdateLastLogin(user_id);
  if (audit_)
    audit_(user::AuditEntry{enterprise_id, user_id, "login", "success", std::string(client_ip),
                            std::string(user_agent), ""});
}

}  // namespace korvane::service::auth
