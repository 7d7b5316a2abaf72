// SPDX-License-Identifier: Apache-2.0
// The catalogue of statements over the job tables: one function per statement
// name, each rendering the statement for the dialect it is given. Inserts of
// whole job rows (jobs, archived_jobs, dead_letter), the fixed selects, the
// listings whose conditions the caller's arguments decide, and the updates
// that move a job along its life. The backends run the result and read rows
// with job_rows.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/records/dead_letter.h"
#include "core/result.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql {

namespace jobs {

// Jobs per statement of a batch insert.
inline constexpr std::size_t kBatchChunk = 50;

// ---- inserts -------------------------------------------------------------
// The 22 entries of a new `jobs` row; topic and subscription_name from the
// job's metadata.
InsertRow insert_row(const Job& job);
Statement insert(Dialect dialect, const Job& job);
// Chunks of at most kBatchChunk jobs, in order. PostgreSQL: one multi-row
// statement per chunk. SQLite: one single-row statement per job, a chunk to
// be run inside one savepoint. No jobs: no chunks.
std::vector<std::vector<Statement>> insert_batch(Dialect dialect,
                                                 const std::vector<Job>& jobs);

// ---- fixed selects -------------------------------------------------------
// Due Pending jobs of a queue as summary rows, in dispatch order (newest
// first among equal priorities when `newest_first`), at most `limit`.
// PostgreSQL locks them FOR UPDATE SKIP LOCKED. The namespace test is
// "= ?" with a namespace and IS NULL without.
Statement select_dequeue_candidates(Dialect dialect, std::string queue,
                                    std::int64_t now,
                                    const std::optional<std::string>& ns,
                                    bool newest_first, std::int64_t limit);
// Up to 8 Pending holders of a debounce key, oldest first; PostgreSQL locks
// them FOR UPDATE.
Statement select_by_debounce_key(Dialect dialect, std::string key,
                                 const std::optional<std::string>& ns);
Statement select_by_id(Dialect dialect, std::string id);
Statement select_by_id_and_status(Dialect dialect, std::string id,
                                  std::int32_t status);
// Pending jobs whose expiry lies before `now`; at most 500.
Statement select_expired_by_status(Dialect dialect, std::int64_t now);
// Pending jobs of a queue / of a task; at most 500.
Statement select_by_status_in_queue(Dialect dialect, std::string queue);
Statement select_by_status_and_task(Dialect dialect, std::string task_name);
Statement count_by_queue_status(Dialect dialect, std::string queue,
                                std::int32_t status);
// Jobs of the set still in `jobs` and not Complete. SQLite sets above the
// bound-variable limit give several statements; add their counts.
Result<std::vector<Statement>> count_by_ids_status_not(
    Dialect dialect, std::vector<std::string> ids);
// The full rows of the jobs of the set still in `jobs`, in no particular
// order (a claim re-reads its batch with it). SQLite sets above the
// bound-variable limit give several statements; concatenate their rows.
Result<std::vector<Statement>> select_by_ids(Dialect dialect,
                                             std::vector<std::string> ids);
// Grouped counts; the namespace condition only when one is given.
Statement count_per_status(Dialect dialect,
                           const std::optional<std::string>& ns);
Statement count_per_status_in_queue(Dialect dialect, std::string queue,
                                    const std::optional<std::string>& ns);
Statement count_per_queue_status(Dialect dialect,
                                 const std::optional<std::string>& ns);
Statement oldest_per_topic_subscription(Dialect dialect);
Statement count_per_topic_subscription_status(Dialect dialect);
Statement select_cancel_state_by_id(Dialect dialect, std::string id);
// `for_update` takes effect on PostgreSQL only.
Statement select_status_retry_namespace_by_id(Dialect dialect, std::string id,
                                              bool for_update);

// ---- listings ------------------------------------------------------------
struct JobFilter {
  std::optional<std::int32_t> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;  // bound as "%text%", unescaped
  std::optional<std::string> error_like;
  std::optional<std::int64_t> created_after;
  std::optional<std::int64_t> created_before;
  std::optional<std::string> ns;
};
// Newest first; LIMIT and OFFSET always bound.
Statement list_jobs_filtered(Dialect dialect, const JobFilter& filter,
                             std::int64_t limit, std::int64_t offset);
// Newest first with the id tie-break, strictly after the cursor.
Statement list_jobs_filtered_after(Dialect dialect, const JobFilter& filter,
                                   const std::optional<JobCursor>& after,
                                   std::int64_t limit);
Statement list_timed_out_jobs(Dialect dialect, std::int64_t now,
                              const std::optional<std::string>& ns);
// Running jobs of the set (summary rows). Several statements for a large
// SQLite set; concatenate their rows.
Result<std::vector<Statement>> recover_orphaned_jobs(
    Dialect dialect, std::vector<std::string> ids,
    const std::optional<std::string>& ns);
// Pending jobs of the set (full rows), for the cancellation cascade.
Result<std::vector<Statement>> cancel_cascade_candidates(
    Dialect dialect, std::vector<std::string> ids,
    const std::optional<std::string>& ns);
// The live (Pending or Running) holder of a unique key; namespace or IS NULL.
Statement find_unique_job(Dialect dialect, std::string key,
                          const std::optional<std::string>& ns);
// The job while Running (full row), for completion.
Statement select_running_by_id(Dialect dialect, std::string id,
                               const std::optional<std::string>& ns);
Statement count_running_by_task(Dialect dialect, std::string task_name,
                                const std::optional<std::string>& ns);

// ---- updates -------------------------------------------------------------
// Claim: Pending -> Running with started_at, only while still Pending.
Statement update_status_started_at_by_id_status(Dialect dialect,
                                                std::string id,
                                                std::int64_t started_at);
Statement update_scheduled_at_by_id(Dialect dialect, std::string id,
                                    std::int64_t scheduled_at);
Statement update_scheduled_at_payload_by_id(Dialect dialect, std::string id,
                                            std::int64_t scheduled_at,
                                            Bytes payload);
// Durable sleep: Running -> Pending until `wake_at`.
Statement update_status_scheduled_at_started_at_etc_by_id_status(
    Dialect dialect, std::string id, std::int64_t wake_at);
// Requeue: Running -> Pending at `at`, cancel request cleared.
Statement update_status_scheduled_at_started_at_etc_by_id_status_v2(
    Dialect dialect, std::string id, std::int64_t at);
// Reschedule: Running -> Pending at `at`. Guarded by status Running so a
// superseded caller changes nothing.
Statement update_status_scheduled_at_started_at_etc(
    Dialect dialect, std::string id, std::int64_t at,
    const std::optional<std::string>& ns);
// Retry: Running -> Pending at `at`, retry_count + 1 by the database.
// Guarded by status Running like the reschedule.
Statement update_status_scheduled_at_retry_count_etc(
    Dialect dialect, std::string id, std::int64_t at,
    const std::optional<std::string>& ns);
// Flags a Running job for cancellation.
Statement update_cancel_requested(Dialect dialect, std::string id,
                                  const std::optional<std::string>& ns);
Statement update_progress(Dialect dialect, std::string id,
                          std::int32_t progress,
                          const std::optional<std::string>& ns);

}  // namespace jobs

namespace archived_jobs {
// The 23 entries of an archived copy of a finished job.
InsertRow insert_row(const Job& job);
Statement insert(Dialect dialect, const Job& job);
}  // namespace archived_jobs

namespace dead_letter {
// The 21 entries of a dead letter; topic and subscription_name from the
// job's own metadata (entry.job_metadata).
InsertRow insert_row(const DeadJobEntry& entry);
Statement insert(Dialect dialect, const DeadJobEntry& entry);
}  // namespace dead_letter

}  // namespace tovrin::sql
