#pragma once
// Enrolment ("provision", 24 hours) and recovery ("recover", 5 minutes) links: issuing and
// delivering them, checking a presented token and confirming the first code through one.
#include "config/config.hpp"
#include "database/models/user.hpp"
#include "repository/session_repo.hpp"
#include "repository/setting_repo.hpp"
#include "repository/user_repo.hpp"
#include "service/notify/service.hpp"
#include "service/user/enrolment.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service::provision {

inline constexpr std::string_view kProvisionType = "provision";
inline constexpr std::string_view kRecoverType = "recover";
inline constexpr std::chrono::hours kProvisionLifetime{24};
inline constexpr std::chrono::minutes kRecoverLifetime{5};

struct ProvisionResult {
  std::string bind_url;
  std::string token;
  int64_t expires_in = 86400;
  bool email_sent = false;
  bool sms_sent = false;
  std::string email_error;
  std::string sms_error;
};

struct BatchOutcome {
  std::vector<ProvisionResult> results;
  std::vector<std::string> errors;
};

class ProvisionService {
 public:
  // Every collaborator must outlive the service; `notify` may be null (nothing is sent, the
  // link is still issued).
  ProvisionService(repository::SessionRepo& sessions, repository::UserRepo& users,
                   repository::SettingRepo& settings, user::Enrolment& enrolment,
                   const notify::Service* notify, const config::Config& cfg,
                   const Clock& clock = SystemClock::Instance());

  // An invitation for a user of `enterprise_id` (0: any) who has no confirmed authenticator;
  // the caller's role must allow resetting that user's MFA (CanResetMFA). Delivery failures
  // are reported in the result, not as an error.
  Result<ProvisionResult> GenerateProvision(int64_t enterprise_id, std::string_view caller_role,
                                            int64_t user_id, bool email, bool sms,
                                            std::string_view public_base);
  BatchOutcome BatchProvision(int64_t enterprise_id, std::string_view caller_role,
                              const std::vector<int64_t>& user_ids, bool email, bool sms,
                              std::string_view public_base);

  // The user a link belongs to, or the reason it is not usable (kind invalid). A link of a
  // disabled account, or an invitation of an enrolled one, is "无效的绑定链接".
  Result<database::models::User> ValidateProvisionToken(const std::string& token);

  // Checks `code` against the seed shown through the link and marks the link used, as one
  // step: of two confirmations of one link at most one succeeds. Success retires every other
  // outstanding link of the user.
  Result<database::models::User> ConfirmProvisionToken(const std::string& token,
                                                       std::string_view code);

  // Mails a five-minute recovery link to the address on record. A missing account is NotFound.
  Status SendRecoverEmail(int64_t user_id, std::string_view public_base);

  std::string SiteURL(std::string_view public_base);
  // Whether Settings -> General holds a site URL that links use as it is.
  bool SiteURLSet();
  // Whether invitations can go out by e-mail at all (a mail server is configured).
  bool EmailConfigured() const;

  // Users of the enterprise without a confirmed authenticator, newest first, with whether a
  // current invitation exists.
  Result<repository::Page<repository::PendingUser>> PendingUsers(int64_t enterprise_id,
                                                                 int64_t page, int64_t size);
  Result<repository::TOTPStats> Stats(int64_t enterprise_id);

 private:
  Result<std::string> IssueToken(int64_t user_id, std::string_view type, TimePoint expires_at);
  std::string BindURL(std::string_view public_base, std::string_view token);
  std::optional<std::string> RootCertDER();
  std::optional<notify::BindLinkAppConfig> AppOptions();
  std::string Brand() const;

  repository::SessionRepo& sessions_;
  repository::UserRepo& users_;
  repository::SettingRepo& settings_;
  user::Enrolment& enrolment_;
  const notify::Service* notify_;
  const config::Config& cfg_;
  const Clock& clock_;
};

}  // namespace korvane::service::provision
