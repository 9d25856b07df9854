/*
 * Issues, delivers, checks and uses up one-time link tokens that let a user enrol an authenticator
 * or recover one. A token is stored as a TOTPSession of type provision or recover with an expiry.
 * GenerateProvision and SendRecoverEmail create tokens, ValidateProvisionToken screens a presented
 * one, and ConfirmProvisionToken claims it, confirms the code through Enrolment and then retires
 * the user's other links. The site address, HTTPS mode, root certificate and app links are read
 * from the settings repository on each call and combined with the static config where needed.
 */
#include "service/provision/provision_service.hpp"

#include "logger/logger.hpp"
#include "service/provision/site_url.hpp"
#include "service/totp/totp.hpp"
#include "service/user/roles.hpp"
#include "tlsutil/certs.hpp"
#include "utils/random.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace korvane::service::provision {

using database::models::TOTPSession;
using database::models::User;

namespace {

constexpr std::string_view kNoSuchUser = "用户不存在";
constexpr std::string_view kInvalidLink = "无效的绑定链接";

// Case-insensitive match of exactly four characters against "true": "TRUE" and "True" pass, while
// " true" and "1" do not, so callers trim first.
bool EqualsTrue(std::string_view v) {
  return v.size() == 4 && std::ranges::equal(v, std::string_view("true"), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Strips spaces, tabs, CR and LF at both ends: "  x \n" gives "x", and an all-whitespace string
// gives an empty one.
std::string Trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The DER bytes of the first certificate in `pem`, or nullopt when it does not decode.
std::optional<std::string> PemToDer(const std::string& pem) {
  // The memory BIO reads straight from pem's buffer, so pem must outlive it; both handles free
  // themselves on every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return std::nullopt;
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself; the bytes are copied into
  // the string and the buffer is released with OPENSSL_free.
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

ProvisionService::ProvisionService(repository::SessionRepo& sessions, repository::UserRepo& users,
                                   repository::SettingRepo& settings, user::Enrolment& enrolment,
                                   const notify::Service* notify, const config::Config& cfg,
                                   const Clock& clock)
    : sessions_(sessions),
      users_(users),
      settings_(settings),
      enrolment_(enrolment),
      notify_(notify),
      cfg_(cfg),
      clock_(clock) {}

std::string ProvisionService::SiteURL(std::string_view public_base) {
  SiteInputs in;
  in.site_url = settings_.GetValue("site_url", "");
  // The flag is on only when the trimmed setting is "true" in any letter case; any other value,
  // empty included, means off.
  in.https_enabled = EqualsTrue(Trimmed(settings_.GetValue("https_enabled", "")));
  in.https_port = settings_.GetValue("https_port", "");
  in.https_domain = settings_.GetValue("https_domain", "");
  in.server_port = cfg_.Server.Port;
  in.server_https_port = cfg_.Server.HTTPSPort;
  in.server_base_url = cfg_.Server.BaseURL;
  in.server_host = cfg_.Server.Host;
  return provision::SiteURL(in, public_base);
}

bool ProvisionService::SiteURLSet() { return IsSiteURL(settings_.GetValue("site_url", "")); }

bool ProvisionService::EmailConfigured() const {
  if (!notify_) return false;
  auto email = notify_->Email();
  // A mail server counts as configured only with a non-blank SMTP host and a sender present.
  return email.config && !Trimmed(email.config->SMTPHost).empty() && email.sender;
}

std::string ProvisionService::BindURL(std::string_view public_base, std::string_view token) {
  return SiteURL(public_base) + "/totp/bind?token=" + std::string(token);
}

std::string ProvisionService::Brand() const { return totp::GetTOTPIssuer(cfg_); }

Result<std::string> ProvisionService::IssueToken(int64_t user_id, std::string_view type,
                                                 TimePoint expires_at) {
  const std::string token = utils::RandomHex(32);
  TOTPSession s;
  s.UserID = user_id;
  s.SessionType = std::string(type);
  s.ExpiresAt = expires_at;
  s.Used = 0;
  s.CreatedAt = clock_.Now();
  // The repository's own message is kept as hidden detail, not shown to the caller.
  if (auto st = sessions_.Create(s, token); !st) {
    return Fail(Error::Hidden(ErrorKind::internal, "创建会话失败", st.error().message));
  }
  return token;
}

std::optional<std::string> ProvisionService::RootCertDER() {
  // Only self-signed mode offers a root certificate at all.
  if (Trimmed(settings_.GetValue("https_mode", "")) != "self_signed") return std::nullopt;
  // A device that installs the root trusts it for every site it may vouch for: only a root this
  // server generated with name constraints goes out, never an imported or unconstrained one.
  if (Trimmed(settings_.GetValue("https_root_ca_source", "")) != "generated") return std::nullopt;
  const std::string pem = settings_.GetValue("https_root_cert_pem", "");
  // A root without critical name constraints, or one whose PEM does not decode, is left out of the
  // mail.
  if (!tlsutil::HasCriticalNameConstraints(pem)) return std::nullopt;
  return PemToDer(pem);
}

std::optional<notify::BindLinkAppConfig> ProvisionService::AppOptions() {
  // App download links stay off unless the setting is explicitly true.
  if (!EqualsTrue(Trimmed(settings_.GetValue("auth_app_include_email_links", "")))) {
    return std::nullopt;
  }
  auto option = [this](const char* name_key, const char* url_key,
                       const char* platform) -> std::optional<notify::AppDownloadOption> {
    std::string url = Trimmed(settings_.GetValue(url_key, ""));
    // Only web addresses become links and QR codes in a mail.
    if (url.empty() || !notify::IsWebURL(url)) return std::nullopt;
    std::string name = Trimmed(settings_.GetValue(name_key, ""));
    if (name.empty()) name = "Authenticator App";
    // A missing QR code does not drop the platform: the link still goes out, with an empty image.
    auto qr = totp::GenerateQRCodeBase64(url, 180);
    return notify::AppDownloadOption{name, url, qr ? *qr : "", platform};
  };
  notify::BindLinkAppConfig apps;
  apps.IncludeInEmail = true;
  apps.IOS = option("auth_app_ios_name", "auth_app_ios_url", "iPhone / iOS");
  apps.Android = option("auth_app_android_name", "auth_app_android_url", "Android");
  // When neither platform has a usable web address, no app section is offered even though the
  // setting is on.
  if (!apps.IOS && !apps.Android) return std::nullopt;
  return apps;
}

Result<ProvisionResult> ProvisionService::GenerateProvision(int64_t enterprise_id,
                                                            std::string_view caller_role,
                                                            int64_t user_id, bool email, bool sms,
                                                            std::string_view public_base) {
  auto user = users_.GetByID(user_id);
  // A user of another enterprise fails exactly like a missing one, with the same message, so the
  // caller cannot tell the two apart; enterprise_id 0 skips the comparison.
  if (!user || (enterprise_id != 0 && user->EnterpriseID != enterprise_id)) {
    return Fail(Error::Hidden(ErrorKind::invalid, std::string(kNoSuchUser),
                              user ? "other enterprise" : user.error().message));
  }
  // An invitation enrols whoever opens the link first: it is as strong as a reset.
  if (!service::user::CanResetMFA(caller_role, user->Role)) {
    return Fail(Error::Forbidden("权限不足"));
  }
  // All checks run before a token exists, so a refused call stores nothing.
  if (user->TOTPEnabled == 1) return Fail(Error::Invalid("用户已绑定 TOTP，请先重置"));
  // The kProvisionLifetime of 24 hours matches the default expires_in of 86400 seconds in the
  // result.
  auto token = IssueToken(user_id, kProvisionType, clock_.Now() + kProvisionLifetime);
  if (!token) return Fail(token.error());

  ProvisionResult r;
  r.token = *token;
  r.bind_url = BindURL(public_base, r.token);
  // Email and SMS are independent. With email requested and a blank address, the call still
  // succeeds with email_sent false and email_error set, and SMS is tried as asked.
  if (email) {
    if (Trimmed(user->Email).empty()) {
      r.email_error = "用户未配置邮箱地址";
    } else if (!notify_) {
      r.email_error = "邮件服务未配置";
    } else {
      auto apps = AppOptions();
      const std::string lang_mode = notify::NormalizeBindInviteLangMode(
          Trimmed(settings_.GetValue("bind_invite_email_lang_mode", "")));
      // The root certificate and the app options are optional extras; the app options are passed
      // as a pointer only when present.
      auto st = notify_->SendBindLink(user->Email, user->Username, r.bind_url, Brand(),
                                      RootCertDER(), apps ? &*apps : nullptr, lang_mode);
      if (st) {
        r.email_sent = true;
      } else {
        r.email_error = st.error().message;
      }
    }
  }
  if (sms) {
    if (Trimmed(user->Phone).empty()) {
      r.sms_error = "用户未配置手机号";
    } else if (!notify_) {
      r.sms_error = "短信服务未配置";
    } else if (auto st = notify_->SendBindLinkSMS(user->Phone, user->Username, r.bind_url, Brand());
               st) {
      r.sms_sent = true;
    } else {
      r.sms_error = st.error().message;
    }
  }
  return r;
}

BatchOutcome ProvisionService::BatchProvision(int64_t enterprise_id, std::string_view caller_role,
                                              const std::vector<int64_t>& user_ids, bool email,
                                              bool sms, std::string_view public_base) {
  BatchOutcome out;
  // Each id is tried on its own, so one failure does not stop the rest. Results holds only
  // successes, so its positions need not line up with user_ids, and an id listed twice gets two
  // tokens.
  for (int64_t id : user_ids) {
    auto r = GenerateProvision(enterprise_id, caller_role, id, email, sms, public_base);
    if (r) {
      out.results.push_back(std::move(*r));
    } else {
      out.errors.push_back("用户 " + std::to_string(id) + ": " + r.error().message);
    }
  }
  return out;
}

Result<User> ProvisionService::ValidateProvisionToken(const std::string& token) {
  auto s = sessions_.GetByToken(token);
  if (!s) {
    // A token that is not stored reads as a plain invalid link; a repository failure keeps that
    // message but is internal.
    if (s.error().IsNotFound()) return Fail(Error::Invalid(std::string(kInvalidLink)));
    return Fail(Error::Hidden(ErrorKind::internal, std::string(kInvalidLink), s.error().message));
  }
  if (s->SessionType != kProvisionType && s->SessionType != kRecoverType) {
    return Fail(Error::Invalid("无效的会话类型"));
  }
  if (s->Used == 1) return Fail(Error::Invalid("绑定链接已使用"));
  if (s->IsExpired(clock_.Now())) return Fail(Error::Invalid("绑定链接已过期"));
  auto user = users_.GetByID(s->UserID);
  if (!user)
    return Fail(
        Error::Hidden(ErrorKind::invalid, std::string(kNoSuchUser), user.error().Describe()));
  // Changes of the account retire its links; these checks hold even for a link that a
  // change raced with. An enrolled account's seed is replaced only through a recovery link.
  if (user->Status == 0) {
    return Fail(Error::Hidden(ErrorKind::invalid, std::string(kInvalidLink), "account disabled"));
  }
  // A recovery link passes for an enrolled account; only an invitation is refused there.
  if (s->SessionType == kProvisionType && user->TOTPEnabled == 1) {
    return Fail(Error::Hidden(ErrorKind::invalid, std::string(kInvalidLink), "account enrolled"));
  }
  return user;
}

Result<User> ProvisionService::ConfirmProvisionToken(const std::string& token,
                                                     std::string_view code) {
  auto user = ValidateProvisionToken(token);
  if (!user) return user;
  // The claim is taken before the code is checked; a false result means this call could not claim
  // the link.
  auto claimed = sessions_.Claim(token, clock_.Now());
  if (!claimed) {
    return Fail(Error::Hidden(ErrorKind::internal, "绑定链接处理失败", claimed.error().message));
  }
  if (!*claimed) {
    // Another confirmation got there first, or the link expired meanwhile.
    auto again = ValidateProvisionToken(token);
    // Checking again gives the precise reason: expiry or use if validation now fails, and
    // otherwise the link counts as already used.
    return Fail(again ? Error::Invalid("绑定链接已使用") : again.error());
  }
  if (auto st = enrolment_.ConfirmTOTP(user->ID, code); !st) {
    // A wrong code hands the claim back through Release before the code's error is returned; a
    // failed release is only logged.
    if (auto released = sessions_.Release(token); !released) {
      logger::L().Error("release of a bind link failed", {{"error", released.error().message}});
    }
    return Fail(st.error());
  }
  // Enrolment has already succeeded at this point, yet a failure to retire the other links is
  // returned as an internal error.
  if (auto retired = sessions_.RetireOthers(user->ID, token); !retired) {
    return Fail(
        Error::Hidden(ErrorKind::internal, "绑定完成但令牌处理失败", retired.error().message));
  }
  return user;
}

Result<repository::Page<repository::PendingUser>> ProvisionService::PendingUsers(
    int64_t enterprise_id, int64_t page, int64_t size) {
  // Passed straight to the repository; the enterprise id is not mapped to a default here.
  return users_.GetPendingUsersPaged(enterprise_id, page, size);
}

Result<repository::TOTPStats> ProvisionService::Stats(int64_t enterprise_id) {
  return users_.GetTOTPStats(enterprise_id);
}

Status ProvisionService::SendRecoverEmail(int64_t user_id, std::string_view public_base) {
  auto user = users_.GetByID(user_id);
  if (!user) {
    if (user.error().IsNotFound()) return Fail(Error::NotFound(std::string(kNoSuchUser)));
    return Fail(
        Error::Hidden(ErrorKind::internal, std::string(kNoSuchUser), user.error().Describe()));
  }
  // The address and the notify service are checked before a token is issued, so neither failure
  // leaves a token behind.
  if (Trimmed(user->Email).empty()) return Fail(Error::Invalid("该账号未绑定邮箱，无法找回"));
  if (!notify_) return Fail(Error::Internal("邮件服务未配置"));
  auto token = IssueToken(user_id, kRecoverType, clock_.Now() + kRecoverLifetime);
  if (!token) return Fail(token.error());
  // Sent only to the address on record: nothing in the request chooses the recipient.
  return notify_->SendRecoveryLink(user->Email, user->Username, BindURL(public_base, *token));
}

}  // namespace korvane::service::provision
