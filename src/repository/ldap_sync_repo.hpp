#pragma once
// ldap_sync_runs and ldap_user_links: the running and finished directory synchronisations of
// each enterprise (at most one running per enterprise, across every server process), and the
// users they matched.
#include "database/db.hpp"
#include "database/models/ldap_sync_run.hpp"
#include "database/models/ldap_user_link.hpp"
#include "utils/error.hpp"

#include <vector>

namespace korvane::repository {

struct SyncCounts {
  int64_t total = 0, processed = 0, created = 0, updated = 0, disabled = 0, failed = 0;
};

class LDAPSyncRepo {
 public:
  explicit LDAPSyncRepo(database::DB& db) : db_(db) {}

  // Inserts `run` as "running" (ID and start time filled back). Conflict when a run of the same
  // enterprise is running; one whose heartbeat is older than `stale_before` (a process that
  // died) is marked "interrupted" first.
  Status Begin(database::models::LDAPSyncRun& run, TimePoint stale_before);
  Status Progress(int64_t id, const SyncCounts& counts);
  // status "done", "failed" or "interrupted".
  Status Finish(int64_t id, const SyncCounts& counts, std::string_view status,
                std::string_view message);
  // The newest run of the enterprise; NotFound when none ran.
  Result<database::models::LDAPSyncRun> Latest(int64_t enterprise_id);

  // Records that the run started at `seen_at` found `user_id` under `dn`. Returns whether the
  // user had been disabled because the entry had left the directory (the mark is cleared).
  Result<bool> Seen(int64_t enterprise_id, int64_t user_id, std::string_view dn, TimePoint seen_at);
  // Links of the enterprise not seen since `seen_before` and not already disabled by a run.
  Result<std::vector<database::models::LDAPUserLink>> Missing(int64_t enterprise_id,
                                                              TimePoint seen_before);
  Status MarkDisabled(int64_t link_id);
  Status DeleteLink(int64_t link_id);

 private:
  database::DB& db_;
};

}  // namespace korvane::repository
