#pragma once
// One-time codes sent by SMS or e-mail for integrations: the challenge is created in the API
// key's enterprise, the code leaves the server only in the message, and the challenge row keeps
// a keyed digest of it. A challenge allows once: the first right code in time closes it.
#include "database/models/auth_message_challenge.hpp"
#include "repository/login_event_repo.hpp"
#include "repository/message_challenge_repo.hpp"
#include "repository/user_repo.hpp"
#include "service/integration/region_policy.hpp"
#include "service/integration/rules.hpp"
#include "service/notify/service.hpp"
#include "utils/clock.hpp"

#include <optional>
#include <string>

namespace korvane::service::integration {

// Wrong codes a challenge takes before it fails for good.
inline constexpr int kMaxWrongCodes = 5;
inline constexpr std::chrono::seconds kDefaultCodeLifetime{300};
inline constexpr std::chrono::seconds kMaxCodeLifetime{600};

struct MessageChallengeRequest {
  int64_t enterprise_id = 0;  // the API key's
  std::string auth_type;
  std::string username;
  std::string login;
  std::string reason;
  std::optional<int64_t> expires_in;
  std::string client_ip;  // as sent in the body
  std::string client_app;
  std::string user_agent;
  std::string country_code;  // from the location object
  std::string address;
};

struct CreatedChallenge {
  database::models::AuthMessageChallenge challenge;
  database::models::User user;
};

struct MessageVerifyRequest {
  int64_t enterprise_id = 0;
  std::string challenge_id;
  std::string code;
};

struct VerifyOutcome {
  database::models::AuthMessageChallenge challenge;
  bool allow = false;
  bool expired_now = false;  // this verification found it past its deadline
};

class MessageAuth {
 public:
  // `notify` may be null (then sending fails with "通知服务未初始化").
  MessageAuth(repository::UserRepo& users, repository::MessageChallengeRepo& challenges,
              repository::LoginEventRepo& events, RegionPolicy& region,
              const notify::Service* notify, const crypto::KeyRing& ring,
              const Clock& clock = SystemClock::Instance())
      : users_(users),
        challenges_(challenges),
        events_(events),
        region_(region),
        notify_(notify),
        digester_(ring),
        clock_(clock) {}

  // Errors carry the answer's status kind and the text a client sees; database and library
  // texts stay in the detail.
  Result<CreatedChallenge> Create(const MessageChallengeRequest& req);
  Result<VerifyOutcome> Verify(const MessageVerifyRequest& req);

 private:
  Status Send(std::string_view auth_type, std::string_view destination, std::string_view username,
              std::string_view code);
  void UpdateEvent(const database::models::AuthMessageChallenge& c, const std::string& result,
                   const std::string& detail);

  repository::UserRepo& users_;
  repository::MessageChallengeRepo& challenges_;
  repository::LoginEventRepo& events_;
  RegionPolicy& region_;
  const notify::Service* notify_;
  CodeDigester digester_;
  const Clock& clock_;
};

}  // namespace korvane::service::integration
