// SPDX-License-Identifier: Apache-2.0
// HistoryStore: what finished jobs leave behind, and its retention: dead
// letters, errors, metrics, task logs, replay history and archived jobs. One
// role of the storage interface (storage.h); the scheduler, the workers and the
// Python face each depend on the roles they use. Every backend builds every
// operation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/job.h"
#include "core/options/debounce.h"
#include "core/result.h"
#include "core/storage/job_outcomes.h"
#include "core/storage/side_records.h"
#include "core/storage/step_store.h"

namespace tovrin::storage {

class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  // workers, topics, archive and maintenance (one file per family) --------
  // dead_letters.cc. retry_dead: a new Pending job from the entry, whose
  // metadata carries "__dlq_retry_count" and "__origin_job_id"; the entry is
  // deleted in the same transaction, so one entry never yields two jobs.
  virtual Result<std::string> retry_dead(
      const std::string& dead_id,
      const std::optional<std::string>& ns) const = 0;
  virtual Result<bool> delete_dead(
      const std::string& dead_id,
      const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<DeadJobEntry>> dead_letters(
      std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<DeadJobEntry>> dead_letters_after(
      std::int64_t limit, const std::optional<DeadLetterCursor>& cursor,
      const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<DeadJobEntry>> dead_letters_by_task(
      const std::string& task_name, std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const = 0;
  virtual Result<std::uint64_t> purge_dead_by_task(
      const std::string& task_name) const = 0;
  virtual Result<std::vector<DeadJobEntry>> dlq_auto_retry_candidates(
      std::int64_t cutoff, std::uint32_t max_retries,
      const std::optional<std::string>& ns,
      const std::vector<std::string>& queues, std::int64_t limit) const = 0;
  // history.cc: metrics, task logs and replay history.
  virtual Status record_metric(const std::string& task_name,
                               const std::string& job_id,
                               std::int64_t wall_time_ns,
                               std::int64_t memory_bytes, bool succeeded,
                               const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<MetricEntry>> get_metrics(
      const std::optional<std::string>& task_name, std::int64_t since,
      const std::optional<std::string>& ns) const = 0;
  virtual Status write_task_log(const std::string& job_id,
                                const std::string& task_name,
                                const std::string& level,
                                const std::string& message,
                                const std::optional<std::string>& extra,
                                const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<LogEntry>> get_task_logs(
      const std::string& job_id,
      const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<LogEntry>> query_task_logs(
      const std::optional<std::string>& task_name,
      const std::optional<std::string>& level, std::int64_t since,
      std::int64_t limit, const std::optional<std::string>& ns) const = 0;
  virtual Status record_replay(
      const std::string& original_job_id, const std::string& replay_job_id,
      const std::optional<Bytes>& original_result,
      const std::optional<Bytes>& replay_result,
      const std::optional<std::string>& original_error,
      const std::optional<std::string>& replay_error) const = 0;
  virtual Result<std::vector<ReplayHistoryEntry>> get_replay_history(
      const std::string& original_job_id) const = 0;
  // maintenance.cc: reads only.
  virtual Result<std::vector<JobError>> get_job_errors(
      const std::string& job_id,
      const std::optional<std::string>& ns) const = 0;
  // retention.cc: archive listings, preview and purge sweeps (batches of
  // at most 500 rows, each written whole on its own: a failure keeps the
  // batches before it).
  virtual Result<std::vector<Job>> list_archived(
      std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<Job>> list_archived_after(
      std::int64_t limit, const std::optional<ArchivedCursor>& after,
      const std::optional<std::string>& ns) const = 0;
  // Moves finished jobs (status 2, 4, 5 with completed_at < cutoff) from
  // `jobs` to `archived_jobs`; returns how many it archived. A live row is
  // deleted only when an identical copy is in `archived_jobs`.
  virtual Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) const = 0;
  // Moves to `archived_jobs` the Complete jobs still in `jobs` once a move
  // of this handle's completions failed (or a stop left it): at most a
  // small window of them a call, each in its own transaction; returns how
  // many left `jobs`. While no move is owed it does nothing, with no round
  // trip. A backend whose completions always archive at once owes none.
  virtual Result<std::uint64_t> archive_owed_moves() const = 0;
  virtual Result<RetentionCounts> dry_run_retention(
      const RetentionCutoffs& cutoffs, std::int64_t now) const = 0;
  virtual Result<std::uint64_t> purge_dead(std::int64_t cutoff) const = 0;
  virtual Result<std::uint64_t> purge_completed(std::int64_t cutoff) const = 0;
  // The sweeps of the elected cleanup, each kept to `scope` (side_records.h):
  // the cleanup purges namespace by namespace, each with its own windows.
  virtual Result<std::uint64_t> purge_task_logs(
      std::int64_t cutoff, const PurgeScope& scope) const = 0;
  virtual Result<std::uint64_t> purge_metrics(
      std::int64_t cutoff, const PurgeScope& scope) const = 0;
  virtual Result<std::uint64_t> purge_job_errors(
      std::int64_t cutoff, const PurgeScope& scope) const = 0;
  virtual Result<std::uint64_t> purge_dead_with_ttl(
      std::optional<std::int64_t> cutoff, const PurgeScope& scope) const = 0;
  virtual Result<std::uint64_t> purge_completed_with_ttl(
      std::optional<std::int64_t> cutoff, const PurgeScope& scope) const = 0;
  // The namespaces other than NULL that own rows of `jobs`, `archived_jobs`,
  // `dead_letter`, `task_logs` or `task_metrics`: sorted, each once, at most
  // `limit` (the smallest). Each table is walked from one namespace to the
  // next on its namespace index, so the cost grows with the namespaces, not
  // the rows.
  virtual Result<std::vector<std::string>> retention_namespaces(
      std::size_t limit) const = 0;
};

}  // namespace tovrin::storage
