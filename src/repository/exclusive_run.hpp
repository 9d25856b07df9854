#pragma once
// The start of a background job of which at most one may run per enterprise across every
// server process (maintenance mailings, directory synchronisations): its row is inserted as
// "running" only while no other row of the enterprise is.
#include "database/record.hpp"

#include <string>
#include <string_view>

namespace korvane::repository {

struct ExclusiveRunSql {
  // Takes a transaction-scoped advisory lock for the enterprise ($1).
  std::string_view lock;
  // Marks the enterprise's ($1) running rows older than $2 (left by a process that died) as
  // interrupted at $3.
  std::string_view interrupt_stale;
  // Counts the enterprise's ($1) running rows as "n".
  std::string_view running;
};

// Inserts `row` (ID and defaults filled back) after `prepare(row, now)`; Conflict with
// `conflict` while another row of `enterprise_id` runs.
template <class Row, class Prepare>
Status BeginExclusiveRun(database::DB& db, const ExclusiveRunSql& sql, int64_t enterprise_id,
                         TimePoint stale_before, std::string_view conflict, Row& row,
                         Prepare&& prepare) {
  using database::Arg;
  return db.WithTx([&](database::Tx& tx) -> Status {
    if (auto r = tx.Exec(sql.lock, {Arg(enterprise_id)}); !r) return Fail(r.error());
    const TimePoint now = database::NowMicros(tx.clock());
    if (auto r = tx.Exec(sql.interrupt_stale, {Arg(enterprise_id), Arg(stale_before), Arg(now)});
        !r) {
      return Fail(r.error());
    }
    auto running = tx.QueryRow(sql.running, {Arg(enterprise_id)});
    if (!running) return Fail(running.error());
    if (running->Int("n") > 0) return Fail(Error::Conflict(std::string(conflict)));
    prepare(row, now);
    return database::Insert(tx, row);
  });
}

}  // namespace korvane::repository
