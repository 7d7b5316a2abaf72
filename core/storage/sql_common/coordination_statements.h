// SPDX-License-Identifier: Apache-2.0
// The catalogue of statements over the coordination tables: execution
// claims (who runs which job, fenced by an epoch), job dependencies,
// distributed locks and the settings store. One function per statement,
// rendered for the dialect it is given; the deletes of these tables are in
// delete_statements.h, their readers of result rows here beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql {

namespace execution_claims {

inline constexpr std::string_view kTable = "execution_claims";
// Claims per statement of the PostgreSQL batch claim.
inline constexpr std::size_t kBatchChunk = 5000;

// job_id, worker_id, claimed_at and epoch; an absent epoch is left out on
// SQLite and written DEFAULT (NULL) on PostgreSQL.
InsertRow insert_row(std::string job_id, std::string worker_id,
                     std::int64_t claimed_at,
                     std::optional<std::int64_t> epoch);
// Taking a claim. SQLite: a plain INSERT whose unique violation means the
// job is claimed already. PostgreSQL: ON CONFLICT (job_id) DO NOTHING, no
// changed row meaning the same.
Statement insert_claim(Dialect dialect, std::string job_id,
                       std::string worker_id, std::int64_t claimed_at,
                       std::int64_t epoch);
// The fence's repair insert: a plain INSERT in both dialects.
Statement insert_fence_claim(Dialect dialect, std::string job_id,
                             std::string worker_id, std::int64_t claimed_at,
                             std::optional<std::int64_t> epoch);
// PostgreSQL batch claim: one statement per started block of kBatchChunk
// jobs, each row with its own epoch (REQUIRES epochs.size() ==
// job_ids.size()), RETURNING job_id, epoch of the rows it inserted. No jobs:
// no statement. Run the statements in one transaction.
std::vector<Statement> insert_batch_pg(const std::vector<std::string>& job_ids,
                                       const std::string& worker_id,
                                       std::int64_t claimed_at,
                                       const std::vector<std::int64_t>& epochs);

Statement select_job_ids_in(Dialect dialect, std::vector<std::string> job_ids);
// Claims whose owner is not among `worker_ids`; an empty list returns every
// claim, so callers with no live worker must not treat them as orphans.
Statement select_not_held_by_workers(Dialect dialect,
                                     std::vector<std::string> worker_ids);
// worker_id, epoch (NULL for a claim written without one); at most one row.
Statement select_worker_epoch_by_job_id(Dialect dialect, std::string job_id);
// (job_id, worker_id, epoch) of the claims of a set of jobs.
Statement select_worker_epoch_by_job_id_in(Dialect dialect,
                                           std::vector<std::string> job_ids);
// Reclaim: compare-and-set on the previous owner.
Statement update_worker_id_claimed_at_epoch_by_job_id_worker_id(
    Dialect dialect, std::string job_id, std::string previous_worker,
    std::string new_worker, std::int64_t claimed_at, std::int64_t epoch);

}  // namespace execution_claims

namespace job_dependencies {

inline constexpr std::string_view kTable = "job_dependencies";

// id is a new UUIDv7 row id.
Statement insert(Dialect dialect, std::string id, std::string job_id,
                 std::string depends_on_job_id);
Statement select_dependencies_of(Dialect dialect, std::string job_id);
Statement select_dependents_of(Dialect dialect, std::string job_id);

}  // namespace job_dependencies

namespace distributed_locks {

inline constexpr std::string_view kTable = "distributed_locks";

struct LockRow {
  std::string lock_name;
  std::string owner_id;
  std::int64_t acquired_at = 0;
  std::int64_t expires_at = 0;
  bool operator==(const LockRow&) const = default;
};

// SQLite: REPLACE INTO (run inside BEGIN EXCLUSIVE after the read found no
// live holder). PostgreSQL: ON CONFLICT (lock_name) DO NOTHING; re-read the
// row to learn the holder.
Statement acquire(Dialect dialect, const LockRow& row);
Statement select_by_lock_name(Dialect dialect, std::string lock_name);
Result<LockRow> lock_from_row(const SqlRow& row);
// Take-over of an expired lock (PostgreSQL backend).
Statement update_owner_id_acquired_at_expires_at_by_lock_name(
    Dialect dialect, std::string lock_name, std::string owner_id,
    std::int64_t acquired_at, std::int64_t expires_at);
// Extend: only the holder's row matches.
Statement update_expires_at_by_lock_name_owner_id(Dialect dialect,
                                                  std::string lock_name,
                                                  std::string owner_id,
                                                  std::int64_t expires_at);

}  // namespace distributed_locks

namespace dashboard_settings {

inline constexpr std::string_view kTable = "dashboard_settings";

// Both dialects: ON CONFLICT (key) DO UPDATE SET value, updated_at.
Statement upsert_on_key(Dialect dialect, std::string key, std::string value,
                        std::int64_t now);
// Both dialects: ON CONFLICT DO NOTHING (no target); one changed row means
// the key was new.
Statement insert_if_absent(Dialect dialect, std::string key,
                           std::string value, std::int64_t now);
// Compare-and-set on the stored value.
Statement update_value_updated_at_by_key_value(Dialect dialect,
                                               std::string key,
                                               std::string expected,
                                               std::string value,
                                               std::int64_t now);
// key, value, updated_at.
Statement select_all(Dialect dialect);
Statement select_by_key(Dialect dialect, std::string key);

}  // namespace dashboard_settings

}  // namespace tovrin::sql
