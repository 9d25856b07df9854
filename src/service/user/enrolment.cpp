#include "service/user/enrolment.hpp"

#include "service/totp/totp.hpp"
#include "utils/random.hpp"

namespace korvane::service::user {

using database::Arg;

namespace {

constexpr std::string_view kNoSuchUser = "用户不存在";

DeviceBinding BindingFromRow(const database::Row& r) {
  DeviceBinding b;
  b.id = r.Int("id");
  b.totp_account_id = r.Text("totp_account_id");
  b.enterprise_id = r.Int("enterprise_id");
  b.user_id = r.Int("user_id");
  b.bind_token = r.Text("bind_token");
  b.bind_token_version = r.Int("bind_token_version");
  b.status = static_cast<int>(r.Int("status"));
  b.token_expires_at = r.Time("token_expires_at");
  return b;
}

constexpr std::string_view kBindingColumns =
    "id, totp_account_id, enterprise_id, user_id, bind_token, bind_token_version, status, "
    "token_expires_at";

}  // namespace

std::string TOTPAccountID(int64_t user_id) { return "totp_u_" + std::to_string(user_id); }

Enrolment::Enrolment(std::shared_ptr<database::DB> db, crypto::KeyRing keys,
                     repository::PendingSeedStore& seeds, const Clock& clock)
    : db_(std::move(db)), keys_(std::move(keys)), seeds_(seeds), clock_(clock) {}

Result<SeedSetup> Enrolment::SetupTOTPWithExtraParams(
    int64_t user_id, std::string_view issuer, const std::map<std::string, std::string>& extras) {
  auto r = db_->QueryRow("SELECT username, totp_enabled, totp_secret FROM users WHERE id = $1",
                         {Arg(user_id)});
  if (!r) return Fail(Error::Invalid(std::string(kNoSuchUser)));
  auto key = totp::GenerateSecret(issuer, r->Text("username"));
  if (!key) return Fail(key.error());
  auto uri = totp::AppendOtpauthParams(key->uri, extras);
  const bool enrolled = r->Int("totp_enabled") == 1 && !r->Text("totp_secret").empty();
  if (enrolled) {
    seeds_.Save(user_id, key->secret);
  } else {
    auto sealed = keys_.Seal(key->secret);
    if (!sealed) return Fail(sealed.error());
    auto n = db_->Exec(
        "UPDATE users SET totp_secret = $2, totp_enabled = 0, updated_at = $3 WHERE id = $1",
        {Arg(user_id), Arg(*sealed), Arg(clock_.Now())});
    if (!n) return Fail(n.error());
    // An older pending seed would otherwise win over the one just stored.
    seeds_.Clear(user_id);
  }
  auto qr = totp::GenerateQRCodeBase64(uri, 256);
  if (!qr) return Fail(qr.error());
  return SeedSetup{key->secret, *qr};
}

Result<SeedSetup> Enrolment::BeginRebindTOTP(int64_t user_id, std::string_view issuer) {
  auto r = db_->QueryRow("SELECT username FROM users WHERE id = $1", {Arg(user_id)});
  if (!r) return Fail(Error::Invalid(std::string(kNoSuchUser)));
  auto key = totp::GenerateSecret(issuer, r->Text("username"));
  if (!key) return Fail(key.error());
  seeds_.Save(user_id, key->secret);
  auto qr = totp::GenerateQRCodeBase64(key->uri, 256);
  if (!qr) return Fail(qr.error());
  return SeedSetup{key->secret, *qr};
}

Status Enrolment::ConfirmTOTP(int64_t user_id, std::string_view code) {
  auto r = db_->QueryRow("SELECT totp_secret FROM users WHERE id = $1", {Arg(user_id)});
  if (!r) return Fail(Error::Invalid(std::string(kNoSuchUser)));
  const std::string pending = seeds_.Get(user_id);
  const std::string stored = r->Text("totp_secret");
  if (pending.empty() && stored.empty()) {
    return Fail(Error::Invalid("绑定会话已过期，请重新登录"));
  }
  std::string seed = pending;
  if (seed.empty()) {
    auto opened = keys_.Open(stored);
    if (!opened) return Fail(opened.error());
    seed = *opened;
  }
  auto step = totp::MatchStep(code, seed, totp::kDefaultSkew, clock_.Now());
  if (!step) return Fail(Error::Invalid("验证码错误，请重试"));
  // The confirming code counts as used: it cannot be replayed at the next sign-in.
  const auto used = Arg(static_cast<long long>(*step));
  if (pending.empty()) {
    auto n = db_->Exec(
        "UPDATE users SET totp_enabled = 1, totp_last_step = GREATEST(totp_last_step, $3), "
        "updated_at = $2 WHERE id = $1",
        {Arg(user_id), Arg(clock_.Now()), used});
    if (!n) return Fail(n.error());
    return {};
  }
  auto sealed = keys_.Seal(pending);
  if (!sealed) return Fail(sealed.error());
  auto n = db_->Exec(
      "UPDATE users SET totp_secret = $2, totp_enabled = 1, "
      "totp_last_step = GREATEST(totp_last_step, $4), updated_at = $3 WHERE id = $1",
      {Arg(user_id), Arg(*sealed), Arg(clock_.Now()), used});
  if (!n) return Fail(n.error());
  seeds_.Clear(user_id);
  return {};
}

Result<DeviceBinding> Enrolment::EnsureDeviceBinding(int64_t enterprise_id, int64_t user_id) {
  const std::string account = TOTPAccountID(user_id);
  auto now = clock_.Now();
  auto row = db_->QueryRow(std::string("SELECT ") + std::string(kBindingColumns) +
                               " FROM totp_device_bindings WHERE totp_account_id = $1",
                           {Arg(account)});
  if (!row) {
    if (!row.error().IsNotFound()) return Fail(row.error());
    auto created = db_->QueryRow(
        std::string("INSERT INTO totp_device_bindings (totp_account_id, enterprise_id, user_id, "
                    "bind_token, bind_token_version, status, token_expires_at, created_at, "
                    "updated_at) VALUES ($1, $2, $3, $4, 1, 1, $5, $6, $6) RETURNING ") +
            std::string(kBindingColumns),
        {Arg(account), Arg(enterprise_id), Arg(user_id), Arg(utils::RandomHex(24)),
         Arg(now + kBindTokenLifetime), Arg(now)});
    if (!created) return Fail(created.error());
    return BindingFromRow(*created);
  }
  auto b = BindingFromRow(*row);
  if (b.enterprise_id != enterprise_id || b.user_id != user_id) {
    return Fail(Error::Conflict("totp account 绑定冲突"));
  }
  if (b.status == 1 && !(now > b.token_expires_at)) return b;
  auto renewed = db_->QueryRow(
      std::string("UPDATE totp_device_bindings SET bind_token = $2, "
                  "bind_token_version = bind_token_version + 1, status = 1, "
                  "token_expires_at = $3, updated_at = $4 WHERE id = $1 RETURNING ") +
          std::string(kBindingColumns),
      {Arg(b.id), Arg(utils::RandomHex(24)), Arg(now + kBindTokenLifetime), Arg(now)});
  if (!renewed) return Fail(renewed.error());
  return BindingFromRow(*renewed);
}

Result<DeviceBinding> Enrolment::ValidateDeviceBinding(std::string_view account_id,
                                                       std::string_view bind_token) {
  auto row = db_->QueryRow(std::string("SELECT ") + std::string(kBindingColumns) +
                               " FROM totp_device_bindings WHERE totp_account_id = $1 AND "
                               "bind_token = $2 AND status = 1 ORDER BY id LIMIT 1",
                           {Arg(account_id), Arg(bind_token)});
  if (!row) return Fail(row.error());
  auto b = BindingFromRow(*row);
  if (clock_.Now() > b.token_expires_at)
    return Fail(Error::Unauthorized("device_bind_token 已过期"));
  return b;
}

}  // namespace korvane::service::user
