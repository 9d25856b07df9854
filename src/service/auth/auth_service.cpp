#include "service/auth/auth_service.hpp"

#include "crypto/password.hpp"
#include "logger/logger.hpp"
#include "service/totp/totp.hpp"
#include "utils/encoding.hpp"
#include "utils/random.hpp"

namespace korvane::service::auth {

using database::Arg;

namespace {

constexpr std::string_view kBadCredentials = "用户名或密码错误";

bool IsAdminRole(std::string_view role) { return role == "super_admin" || role == "admin"; }

struct LoginRow {
  int64_t id = 0;
  int64_t enterprise_id = 0;
  std::string role;
  std::string password;
  int status = 1;
  std::optional<TimePoint> locked_until;
};

}  // namespace

AuthService::AuthService(std::shared_ptr<database::DB> db, AuthOptions options,
                         crypto::KeyRing keys, repository::PendingSeedStore& seeds,
                         user::AuditSink audit, const Clock& clock)
    : db_(std::move(db)),
      options_(std::move(options)),
      keys_(std::move(keys)),
      seeds_(seeds),
      audit_(audit ? std::move(audit) : user::RepositoryAuditSink(db_)),
      clock_(clock),
      verifier_(db_, keys_, clock),
      // Unknown names are compared against this hash so they cost as much as a wrong password.
      dummy_hash_(crypto::DecoyHash()) {}

Result<AdminIdentity> AuthService::AdminLogin(std::string_view username,
                                              std::string_view password) {
  auto rows = db_->Query(
      "SELECT id, enterprise_id, role, password, status, locked_until FROM users "
      "WHERE username = $1 AND role IN ('super_admin', 'admin') ORDER BY id LIMIT 2",
      {Arg(username)});
  std::optional<LoginRow> found;
  if (!rows) {
    logger::L().Warn("get user failed",
                     {{"username", std::string(username)}, {"error", rows.error().message}});
  } else if (rows->size() > 1) {
    logger::L().Warn("get user failed", {{"username", std::string(username)},
                                         {"error", "multiple admin users matched username"}});
  } else if (rows->size() == 1) {
    auto r = (*rows)[0];
    found = LoginRow{r.Int("id"),
                     r.Int("enterprise_id"),
                     r.Text("role"),
                     r.Text("password"),
                     static_cast<int>(r.Int("status")),
                     r.OptTime("locked_until")};
  }
  if (!found) {
    (void)crypto::CheckPassword(password, dummy_hash_);
    return Fail(Error::Unauthorized(std::string(kBadCredentials)));
  }
  logger::L().Info("login attempt", {{"username", std::string(username)},
                                     {"role", found->role},
                                     {"password_hash_len", found->password.size()}});
  if (!crypto::CheckPassword(password, found->password)) {
    logger::L().Warn("password check failed", {{"username", std::string(username)}});
    return Fail(Error::Unauthorized(std::string(kBadCredentials)));
  }
  if (!IsAdminRole(found->role)) return Fail(Error::Unauthorized("非管理员账号"));
  if (found->status == 0) return Fail(Error::Unauthorized("用户已禁用"));
  auto now = clock_.Now();
  if (found->locked_until && now < *found->locked_until) {
    if (found->role == "super_admin") {
      (void)db_->Exec(
          "UPDATE users SET locked_until = NULL, failed_count = 0, status = 1, updated_at = $2 "
          "WHERE id = $1",
          {Arg(found->id), Arg(now)});
    } else {
      return Fail(Error::Unauthorized("用户已锁定，请稍后再试"));
    }
  }
  return AdminIdentity{found->id, found->enterprise_id, found->role};
}

Result<bool> AuthService::CheckTOTPRequired(int64_t user_id) {
  auto r = db_->QueryRow("SELECT totp_enabled, totp_secret, bypass_until FROM users WHERE id = $1",
                         {Arg(user_id)});
  if (!r) return Fail(r.error());
  auto bypass = r->OptTime("bypass_until");
  if (bypass && clock_.Now() < *bypass) return false;
  return r->Int("totp_enabled") == 1 && !r->Text("totp_secret").empty();
}

Result<std::optional<BindSetup>> AuthService::GetPendingBindSetup(
    int64_t user_id, std::string_view username, const std::map<std::string, std::string>& extras) {
  auto r =
      db_->QueryRow("SELECT totp_enabled, totp_secret FROM users WHERE id = $1", {Arg(user_id)});
  if (!r) return Fail(r.error());
  if (r->Int("totp_enabled") != 0 || r->Text("totp_secret").empty()) {
    return std::optional<BindSetup>();
  }
  auto seed = keys_.Open(r->Text("totp_secret"));
  if (!seed) return Fail(seed.error());
  auto uri =
      totp::AppendOtpauthParams(totp::PendingBindURI(options_.issuer, username, *seed), extras);
  auto qr = totp::GenerateQRCodeBase64(uri, 256);
  if (!qr) return Fail(qr.error());
  return std::optional<BindSetup>(BindSetup{*seed, *qr});
}

Result<bool> AuthService::CheckRequiresBind(int64_t user_id) {
  auto r = db_->QueryRow("SELECT role, totp_secret, bypass_until FROM users WHERE id = $1",
                         {Arg(user_id)});
  if (!r) return Fail(r.error());
  auto bypass = r->OptTime("bypass_until");
  if (bypass && clock_.Now() < *bypass) return false;
  return r->Text("totp_secret").empty() && IsAdminRole(r->Text("role"));
}

Result<BindSetup> AuthService::BeginFirstBind(int64_t user_id, std::string_view username,
                                              const std::map<std::string, std::string>& extras) {
  auto key = totp::GenerateSecret(options_.issuer, username);
  if (!key) return Fail(Error::Internal("生成TOTP密钥失败"));
  auto qr = totp::GenerateQRCodeBase64(totp::AppendOtpauthParams(key->uri, extras), 256);
  if (!qr) return Fail(Error::Internal("生成二维码失败"));
  seeds_.Save(user_id, key->secret);
  return BindSetup{key->secret, *qr};
}

Result<std::string> AuthService::GenerateTempToken(const jwt::Subject& who) {
  return jwt::GenerateTempToken(options_.jwt_secret, jwt::kTempTokenMinutes, who, clock_);
}

Result<jwt::Claims> AuthService::VerifyTempToken(std::string_view token) {
  return jwt::ParseTempToken(token, options_.jwt_secret, clock_);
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
  if (options_.jwt_secret.empty()) {
    return Fail(Error::Invalid("jwt secret is empty: refusing to sign"));
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch());
  jwt::Claims c{who.user_id,
                who.enterprise_id,
                who.username,
                who.role,
                std::string(kEnrolTokenType),
                now.count() + int64_t{options_.access_minutes} * 60,
                now.count()};
  std::string input = utils::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      utils::Base64URLEncode(jwt::EncodeClaims(c));
  return input + "." + jwt::Sign(input, options_.jwt_secret);
}

Result<jwt::Claims> AuthService::ParseToken(std::string_view token) {
  return jwt::Parse(token, options_.jwt_secret, clock_);
}

Result<std::string> AuthService::RefreshAccessToken(std::string_view refresh_token) {
  auto claims = jwt::ParseRefreshToken(refresh_token, options_.jwt_secret, clock_);
  if (!claims) return Fail(claims.error());
  // The account is read again: a refresh token must not outlive a disabled or deleted account
  // or a role change.
  auto r =
      db_->QueryRow("SELECT role, status, username FROM users WHERE id = $1 AND enterprise_id = $2",
                    {Arg(claims->user_id), Arg(claims->enterprise_id)});
  if (!r) return Fail(Error::Unauthorized("account no longer valid"));
  if (r->Int("status") != 1 || r->Text("role") != claims->role ||
      r->Text("username") != claims->username) {
    return Fail(Error::Unauthorized("account no longer valid"));
  }
  return jwt::GenerateAccessToken(
      options_.jwt_secret, options_.access_minutes,
      jwt::Subject{claims->user_id, claims->enterprise_id, claims->username, claims->role}, clock_);
}

Status AuthService::VerifyTOTP(int64_t enterprise_id, std::string_view username,
                               std::string_view code, std::string_view client_ip,
                               std::string_view user_agent) {
  return verifier_.VerifyTOTP(enterprise_id, username, code, client_ip, user_agent);
}

void AuthService::RecordLoginSuccess(int64_t user_id, int64_t enterprise_id,
                                     std::string_view client_ip, std::string_view user_agent) {
  auto now = clock_.Now();
  (void)db_->Exec("UPDATE users SET last_login_at = $2, updated_at = $2 WHERE id = $1",
                  {Arg(user_id), Arg(now)});
  audit_(user::AuditEntry{enterprise_id, user_id, "login", "success", std::string(client_ip),
                          std::string(user_agent), ""});
}

}  // namespace korvane::service::auth
