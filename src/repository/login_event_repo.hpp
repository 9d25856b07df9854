#pragma once
// Second-factor requests and outcomes of the integration channels (auth_login_events): written
// by the code, message-code and push paths, read by the region-security views.
#include "database/db.hpp"
#include "database/models/auth_login_event.hpp"
#include "repository/page.hpp"

#include <string>
#include <vector>

namespace korvane::repository {

class LoginEventRepo {
 public:
  explicit LoginEventRepo(database::Executor& db) : db_(db) {}

  Status Insert(database::models::AuthLoginEvent& e);
  // Moves the events of one challenge to stage "verify" with this result and detail; returns the
  // number of rows changed.
  Result<int64_t> UpdateForChallenge(const std::string& challenge_id, const std::string& auth_type,
                                     const std::string& result, const std::string& detail);
  // The same with the stage given ("request" or "decision" on the push path).
  Result<int64_t> UpdateStageForChallenge(const std::string& challenge_id,
                                          const std::string& auth_type, const std::string& stage,
                                          const std::string& result, const std::string& detail);
  // Refused, failed, rejected and expired events of the enterprise, newest first; an empty
  // auth_type means every type.
  Result<Page<database::models::AuthLoginEvent>> ListAbnormal(int64_t enterprise_id,
                                                              const std::string& auth_type,
                                                              int64_t page, int64_t size);
  Result<std::vector<database::models::AuthLoginEvent>> ExportAbnormal(int64_t enterprise_id,
                                                                       const std::string& auth_type,
                                                                       int64_t limit);
  // Events of the enterprise refused by the country rule since `since`.
  Result<int64_t> CountBlockedSince(int64_t enterprise_id, TimePoint since);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
