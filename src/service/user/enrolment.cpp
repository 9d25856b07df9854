/*
 * Issues TOTP seeds and confirms them with a first code. A new seed is kept either sealed in the
 * users row, for an account not yet enrolled, or in the pending-seed store, for an enrolled
 * account or a rebind. ConfirmTOTP prefers the pending seed over the stored one, so a setup or
 * rebind call has to come before confirmation. Device binding and the site URL go straight to
 * their repositories.
 */
#include "service/user/enrolment.hpp"

#include "service/totp/totp.hpp"

namespace korvane::service::user {

namespace {

constexpr std::string_view kNoSuchUser = "用户不存在";

}  // namespace

Enrolment::Enrolment(repository::UserRepo& users, repository::DeviceBindingRepo& bindings,
                     repository::SettingRepo& settings, const crypto::KeyRing& keys,
                     repository::PendingSeedStore& seeds, const Clock& clock)
    : users_(users),
      bindings_(bindings),
      settings_(settings),
      keys_(keys),
      seeds_(seeds),
      clock_(clock) {}

Result<SeedSetup> Enrolment::SetupTOTPWithExtraParams(
    int64_t user_id, std::string_view issuer, const std::map<std::string, std::string>& extras) {
  auto u = users_.GetByID(user_id);
  if (!u) return Fail(Error::Invalid(std::string(kNoSuchUser)));
  auto key = totp::GenerateSecret(issuer, u->Username);
  if (!key) return Fail(key.error());
  auto uri = totp::AppendOtpauthParams(key->uri, extras);
  // The account counts as enrolled when TOTP is on and a seed is stored; only then is the new seed
  // set aside.
  const bool enrolled = u->TOTPEnabled == 1 && !u->TOTPSecret.empty();
  if (enrolled) {
    seeds_.Save(user_id, key->secret);
  } else {
    auto sealed = keys_.Seal(key->secret);
    if (!sealed) return Fail(sealed.error());
    if (auto st = users_.StoreUnconfirmedSeed(user_id, *sealed); !st) return Fail(st.error());
    // An older pending seed would otherwise win over the one just stored.
    seeds_.Clear(user_id);
  }
  // The QR code encodes the URI with the extras appended, while the returned secret is the plain
  // seed.
  auto qr = totp::GenerateQRCodeBase64(uri, 256);
  if (!qr) return Fail(qr.error());
  return SeedSetup{key->secret, *qr};
}

Result<SeedSetup> Enrolment::BeginRebindTOTP(int64_t user_id, std::string_view issuer) {
  auto u = users_.GetByID(user_id);
  if (!u) return Fail(Error::Invalid(std::string(kNoSuchUser)));
  auto key = totp::GenerateSecret(issuer, u->Username);
  if (!key) return Fail(key.error());
  // Unlike setup, a rebind always puts the seed in the pending store, whatever the account's
  // enrolment state.
  seeds_.Save(user_id, key->secret);
  auto qr = totp::GenerateQRCodeBase64(key->uri, 256);
  if (!qr) return Fail(qr.error());
  return SeedSetup{key->secret, *qr};
}

Status Enrolment::ConfirmTOTP(int64_t user_id, std::string_view code) {
  auto u = users_.GetByID(user_id);
  if (!u) return Fail(Error::Invalid(std::string(kNoSuchUser)));
  const std::string pending = seeds_.Get(user_id);
  const std::string& stored = u->TOTPSecret;
  // With neither a pending nor a stored seed, there is nothing to check the code against.
  if (pending.empty() && stored.empty()) {
    return Fail(Error::Invalid("绑定会话已过期，请重新登录"));
  }
  std::string seed = pending;
  if (seed.empty()) {
    auto opened = keys_.Open(stored);
    if (!opened) return Fail(opened.error().Shown("解密种子失败"));
    seed = *opened;
  }
  // The matched step goes to the repository along with the enable or the replace.
  auto step = totp::MatchStep(code, seed, totp::kDefaultSkew, clock_.Now());
  if (!step) return Fail(Error::Invalid("验证码错误，请重试"));
  // The confirming code counts as used: it cannot be replayed at the next sign-in.
  if (pending.empty()) return users_.EnableTOTP(user_id, *step);
  // The pending seed is sealed into the row. It is cleared from the store only after that write
  // succeeds, so a failed write leaves it there for another attempt.
  auto sealed = keys_.Seal(pending);
  if (!sealed) return Fail(sealed.error());
  if (auto st = users_.ReplaceSeed(user_id, *sealed, *step); !st) return st;
  seeds_.Clear(user_id);
  return {};
}

Result<TOTPDeviceBinding> Enrolment::EnsureDeviceBinding(int64_t enterprise_id, int64_t user_id) {
  return bindings_.Ensure(enterprise_id, user_id);
}

Result<TOTPDeviceBinding> Enrolment::ValidateDeviceBinding(std::string_view account_id,
                                                           std::string_view bind_token) {
  return bindings_.Validate(std::string(account_id), std::string(bind_token));
}

std::string Enrolment::SiteURL() { return settings_.Value("site_url", "").value_or(""); }

}  // namespace korvane::service::user
