// SPDX-License-Identifier: Apache-2.0
// The statements over `execution_claims`: who runs which job, fenced by an
// epoch. Taking a claim (single, fence repair and the PostgreSQL batch),
// the reads of owners and epochs, the compare-and-set reclaim and the
// deletes. One function per statement, rendered for the dialect given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::execution_claims {

inline constexpr std::string_view kTable = "execution_claims";
// Claims per statement of the batch claim: PostgreSQL, and SQLite (whose
// four bound values a row keep a statement under its bound-variable limit).
inline constexpr std::size_t kBatchChunk = 5000;
inline constexpr std::size_t kSqliteBatchChunk = 256;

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
// Batch claim: each row with its own epoch (REQUIRES epochs.size() ==
// job_ids.size()), a job already claimed skipped, RETURNING job_id, epoch
// of the rows it inserted. One statement per block of kBatchChunk jobs on
// PostgreSQL, of kSqliteBatchChunk on SQLite, the last ones in
// power-of-two runs, so the texts repeat and stay prepared (parsing and
// planning a new 400-row text cost PostgreSQL more than running it). No
// jobs: no statement. Run the statements in one transaction.
std::vector<Statement> insert_batch(Dialect dialect,
                                    const std::vector<std::string>& job_ids,
                                    const std::string& worker_id,
                                    std::int64_t claimed_at,
                                    const std::vector<std::int64_t>& epochs);

Statement select_job_ids_in(Dialect dialect, std::vector<std::string> job_ids);
// Claims whose owner is not among `worker_ids`; an empty list returns every
// claim, so callers with no live worker must not treat them as orphans.
// On PostgreSQL the claims another transaction holds are passed over (FOR
// UPDATE SKIP LOCKED): their owner is still writing to them, or froze
// while it did, and a recovery that took them would wait on it.
Statement select_not_held_by_workers(Dialect dialect,
                                     std::vector<std::string> worker_ids);
// worker_id, epoch (NULL for a claim written without one); at most one row.
// Both claim reads lock their rows on PostgreSQL (`lock`; FOR UPDATE NOWAIT
// for the set): the fence reads them in the transaction of the write it
// guards, and no reclaim may change them before that write commits.
Statement select_worker_epoch_by_job_id(Dialect dialect, std::string job_id,
                                        RowLock lock = RowLock::kForUpdate);
// (job_id, worker_id, epoch) of the claims of a set of jobs.
Statement select_worker_epoch_by_job_id_in(Dialect dialect,
                                           std::vector<std::string> job_ids);
// (job_id, worker_id) of the claims of a set of jobs, locking nothing.
Statement select_owner_by_job_id_in(Dialect dialect,
                                    std::vector<std::string> job_ids);
// (job_id, epoch) of the claims `worker_id` wrote with claimed_at in
// [from, to], ordered by claimed_at then job_id; the range is read through
// the index on claimed_at. Locks nothing.
Statement select_job_epoch_by_worker_claimed_within(Dialect dialect,
                                                    std::string worker_id,
                                                    std::int64_t from,
                                                    std::int64_t to);
// Reclaim: compare-and-set on the previous owner.
Statement update_worker_id_claimed_at_epoch_by_job_id_worker_id(
    Dialect dialect, std::string job_id, std::string previous_worker,
    std::string new_worker, std::int64_t claimed_at, std::int64_t epoch);

// Archiving a job, clearing a claim, requeue, retry and durable sleep.
Statement delete_by_job_id(Dialect dialect, std::string job_id);
Statement delete_job_id_in(Dialect dialect, IdSet job_ids);
// Stale claims older than `cutoff`, except those of a job that is still
// Running: a long job keeps the claim its fence is checked against.
Statement delete_claimed_at_before(Dialect dialect, std::int64_t cutoff);

}  // namespace tovrin::sql::execution_claims
