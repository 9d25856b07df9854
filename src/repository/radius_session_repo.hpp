#pragma once
// RADIUS accounting sessions: recorded from Accounting-Requests, listed and exported by the
// administration API.
#include "database/db.hpp"
#include "database/models/radius_session.hpp"
#include "repository/page.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvane::repository {

struct RADIUSSessionFilter {
  std::string username;   // contained in the name, case-insensitive
  std::string status;     // exact
  std::string client_ip;  // contained in the address
};

// A session as the console lists it: times as "YYYY-MM-DD HH24:MI:SS" in the database's time
// zone (absent when not set), missing counters as 0.
struct RADIUSSessionLine {
  int64_t id = 0;
  std::string username, session_id, client_ip, nas_ip_address, nas_identifier, status;
  int64_t session_time_sec = 0, input_octets = 0, output_octets = 0;
  std::optional<std::string> started_at, stopped_at;
  std::string updated_at;
};

class RADIUSSessionRepo {
 public:
  explicit RADIUSSessionRepo(database::Executor& db) : db_(db) {}

  // Updates the row of (enterprise, NAS address, session id) or inserts one. started_at and
  // stopped_at are taken from `s` only when set and are never cleared by a later record;
  // user_id is looked up from the user name.
  Status Record(const database::models::RADIUSSession& s);
  // Every open session reported by the NAS is over (Accounting-On/Off).
  Status CloseOpenOfNas(const std::string& client_ip);
  // Open sessions ("start" or "interim"), every enterprise.
  Result<int64_t> CountOpen();
  Result<int64_t> CountOpenInEnterprise(int64_t enterprise_id);
  // The enterprise's sessions with the latest updated_at first.
  Result<std::vector<database::models::RADIUSSession>> Recent(int64_t enterprise_id, int limit);
  Result<Page<RADIUSSessionLine>> Lines(int64_t enterprise_id, const RADIUSSessionFilter& f,
                                        int64_t page, int64_t size);
  // The first `limit` lines in list order (export).
  Result<std::vector<RADIUSSessionLine>> ExportLines(int64_t enterprise_id,
                                                     const RADIUSSessionFilter& f, int limit);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
