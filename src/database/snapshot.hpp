#pragma once
// Whole-table snapshots of the core tables for sealed backups: read in one consistent view,
// and written back wholesale in one transaction. Rows are JSON objects under the records' JSON
// keys, plus the stored columns the API never shows (password hashes, sealed seeds, secrets)
// under their column names, so a restore reproduces every column.
#include "database/db.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <string_view>
#include <vector>

namespace korvane::database {

// The payload version of the current sealed form, and of the earlier one (which named no
// installation).
inline constexpr std::string_view kBackupVersion = "backup.v2";
inline constexpr std::string_view kLegacyBackupVersion = "backup.v1";

// The snapshot's keys (= table names) in the order they are exported.
const std::vector<std::string_view>& SnapshotTables();

// Every row of every snapshot table, ordered by id, read in one REPEATABLE READ transaction.
Result<boost::json::object> ReadSnapshot(DB& db);

// Total number of rows over the snapshot's arrays.
int64_t CountSnapshotRows(const boost::json::object& snapshot);

// Replaces the snapshot tables with the rows of `snapshot`. The whole document is checked first
// (every table present as an array of objects whose members have their columns' types; at least
// one enterprise and one user), so a refused document deletes nothing. Then, in one transaction
// with the tables locked: delete, insert every column as given, and move each serial id
// sequence up to the highest restored id (never down: ids handed out before stay unused, as
// rows outside the snapshot may still refer to them). A restored account keeps the current
// replay mark (totp_last_step) of the account with its id when that is later, and enrolment or
// recovery links that are still unused are dropped. `after` runs last in the same transaction
// (its error rolls everything back). Returns the number of rows written.
// Errors: invalid (the document), or the database's (the transaction is rolled back).
Result<int64_t> RestoreSnapshot(DB& db, const boost::json::object& snapshot,
                                const std::function<Status(Executor&)>& after = nullptr);

}  // namespace korvane::database
