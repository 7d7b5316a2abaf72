// SPDX-License-Identifier: Apache-2.0
// SqliteBackend: the SQLite implementation of the storage operation set. It
// holds one shared pool of 8 connections to one database file; copies share
// the pool, and the last copy closes it. Every operation checks out one
// connection, holds it for the whole operation and never takes a second.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/options/debounce.h"
#include "core/result.h"
#include "core/storage/connection_pool.h"
#include "core/storage/job_outcomes.h"
#include "core/storage/migration_report.h"
#include "core/storage/side_records.h"
#include "core/storage/step_store.h"
#include "core/storage/sql_common/job_statements.h"
#include "core/storage/sql_common/migration.h"
#include "core/storage/sqlite/connection.h"

namespace tovrin::storage::sqlite {

using SqlitePool = ConnectionPool<SqliteConnection>;
using SqliteLease = SqlitePool::Lease;

class SqliteBackend {
 public:
  // The pool size the opener always passes.
  static constexpr std::uint32_t kPoolSize = 8;

  // Creates the directory that holds the file when missing, opens `max_size`
  // connections (each set up with the four pragmas) and, with
  // `auto_migrate`, runs the migrations (report discarded). Failure: the
  // connection pool error carrying the last connection error, or the
  // migration error.
  static Result<SqliteBackend> open(const std::string& db_path,
                                    std::uint32_t max_size, bool auto_migrate);

  // One pooled connection; the lease returns it on every path.
  Result<SqliteLease> connection() const;

  // True when the file has the bookkeeping table. Creates nothing.
  Result<bool> is_migrated() const;
  // Applies the pending core migrations, then archives finished jobs.
  Result<MigrationReport> run_migrations() const;
  // Moves finished jobs (status 2, 4, 5 with completed_at < cutoff) from
  // `jobs` to `archived_jobs`; returns how many it archived. A live row is
  // deleted only when an identical copy is in `archived_jobs`.
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) const;

  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  Status set_setting(std::string_view key, std::string_view value) const;

  // Services of the migration runner, on the runner's connection.
  static Status execute_migration_sql(SqliteConnection& conn,
                                      std::string_view sql,
                                      migrations::StatementTolerance tolerance);
  // Runs a query and returns its `version` column, in row order.
  static Result<std::vector<std::string>> execute_sql(SqliteConnection& conn,
                                                      std::string_view sql);
  // Applies one migration in one "BEGIN IMMEDIATE" transaction. Returns
  // false, changing nothing, when the version was recorded meanwhile by
  // another process.
  static Result<bool> apply_migration(SqliteConnection& conn,
                                      const migrations::Migration& migration,
                                      std::string_view table);

  // ---- enqueue (enqueue.cc) ------------------------------------------------
  // Each stores the job row and its dependency rows in one "BEGIN IMMEDIATE"
  // transaction after checking every dependency; a refused dependency is
  // "dependency not found: ..." and nothing is written.
  Result<Job> enqueue(NewJob request) const;
  // All or nothing; jobs in request order.
  Result<std::vector<Job>> enqueue_batch(std::vector<NewJob> requests) const;
  // (job, existing): existing is true when a live (Pending or Running) job
  // of the same namespace already held the unique key; nothing is inserted.
  Result<std::pair<Job, bool>> enqueue_unique(NewJob request) const;
  Result<std::vector<std::pair<Job, bool>>> enqueue_unique_batch(
      std::vector<NewJob> requests) const;
  // One pending, unclaimed job per debounce key; a later enqueue slides its
  // due time (bounded by max_wait_ms) and may replace its payload.
  Result<Job> enqueue_debounced(NewJob request,
                                const DebounceOptions& options) const;

  // ---- reads (job_reads.cc) -------------------------------------------------
  // The live row, else the archived one; a namespace given must match.
  Result<std::optional<Job>> get_job(const std::string& id,
                                     const std::optional<std::string>& ns) const;
  Result<std::vector<Job>> list_jobs_filtered(const JobFilter& filter,
                                              std::int64_t limit,
                                              std::int64_t offset) const;
  Result<std::vector<Job>> list_jobs_filtered_after(
      const JobFilter& filter, std::int64_t limit,
      const std::optional<JobCursor>& cursor) const;
  // Live and archived counts are added (a status present in both tables
  // counts both rows).
  Result<QueueStats> stats(const std::optional<std::string>& ns) const;
  Result<QueueStats> stats_by_queue(const std::string& queue,
                                    const std::optional<std::string>& ns) const;
  Result<std::map<std::string, QueueStats>> stats_all_queues(
      const std::optional<std::string>& ns) const;
  Result<bool> is_cancel_requested(const std::string& id,
                                   const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> get_dependents(
      const std::string& id, const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> get_dependencies(
      const std::string& id, const std::optional<std::string>& ns) const;

  // ---- claiming (dequeue.cc) -----------------------------------------------
  // Claims due Pending jobs (Pending -> Running, started_at = now) from the
  // queues in order; expired candidates are archived as Cancelled, jobs
  // with unmet dependencies skipped.
  Result<std::optional<Job>> dequeue(const std::vector<std::string>& queues,
                                     std::int64_t now,
                                     const std::optional<std::string>& ns,
                                     const LifoQueues& lifo_queues) const;
  Result<std::vector<Job>> dequeue_batch(const std::vector<std::string>& queues,
                                         std::int64_t now,
                                         const std::optional<std::string>& ns,
                                         std::uint64_t limit,
                                         const LifoQueues& lifo_queues) const;

  // ---- execution claims (claims.cc) ----------------------------------------
  // The new epoch, or none when the job already holds a claim.
  Result<std::optional<std::int64_t>> claim_execution(
      const std::string& job_id, const std::string& owner) const;
  Result<std::vector<std::optional<std::int64_t>>> claim_executions(
      const std::vector<std::string>& job_ids, const std::string& owner) const;
  Result<std::optional<std::int64_t>> reclaim_execution(
      const std::string& job_id, const std::string& from_owner,
      const std::string& to_owner) const;
  Status clear_execution_claim(const std::string& job_id,
                               const std::optional<std::string>& ns) const;
  // Deletes claims older than the cutoff whose job is no longer Running.
  Result<std::uint64_t> purge_execution_claims(std::int64_t cutoff) const;
  // True when the attempt's claim is lost. Reads only.
  Result<bool> verify_execution_claim(const std::string& job_id,
                                      const std::string& owner,
                                      std::int32_t attempt,
                                      std::optional<std::int64_t> epoch,
                                      const std::optional<std::string>& ns) const;

  // ---- durable steps (steps.cc) -------------------------------------------
  // The job's recorded steps in seq order (only the namespace's when one is
  // given). No fence is checked.
  Result<std::vector<StepRecord>> load_steps(
      const std::string& job_id, const std::optional<std::string>& ns) const;
  // Records a run step under the attempt's claim, in one "BEGIN IMMEDIATE"
  // transaction. True when the same step and result were recorded before
  // (nothing written). A lost claim, a divergence or a limit fails and
  // leaves the database unchanged.
  Result<bool> commit_step(const StepToCommit& step, const std::string& owner,
                           std::int32_t attempt,
                           std::optional<std::int64_t> epoch,
                           const StepLimits& limits,
                           const std::optional<std::string>& ns) const;
  // Records a durable sleep (or finds it recorded) and ends the attempt in
  // the same transaction: the claim is deleted and the job goes back to
  // Pending with the wake time in force as its due time.
  Result<SleepOutcome> commit_sleep(const StepToCommit& step,
                                    const std::string& owner,
                                    std::int32_t attempt,
                                    std::optional<std::int64_t> epoch,
                                    std::int64_t wake_at,
                                    const StepLimits& limits,
                                    const std::optional<std::string>& ns) const;

  // ---- completion (completion.cc) ------------------------------------------
  // With a fence, the claim is checked in the same transaction and a lost
  // claim ("execution claim lost for job ...") changes nothing.
  Status complete_job(const std::string& id, std::optional<Bytes> result,
                      const std::optional<std::string>& ns,
                      const std::optional<ClaimFence>& fence = {}) const;
  // All or nothing, one transaction; one success metric per job.
  Status complete_batch(const std::vector<CompletedJob>& jobs,
                        const std::optional<std::string>& ns) const;
  // Running -> Pending with one more retry; "job not found" when the job is
  // not Running (a superseded attempt changes nothing).
  Status retry_job(const std::string& id, std::int64_t due_at,
                   const std::optional<std::string>& ns,
                   const std::optional<ClaimFence>& fence = {}) const;
  // Running -> Pending, retry_count and claim row kept.
  Status reschedule_job(const std::string& id, std::int64_t due_at,
                        const std::optional<std::string>& ns) const;
  Result<bool> requeue_job(const std::string& id, std::int64_t now) const;
  Status record_error(const std::string& id, std::int32_t attempt,
                      const std::string& error,
                      const std::optional<std::string>& ns) const;
  Status update_progress(const std::string& id, std::uint32_t progress,
                         const std::optional<std::string>& ns) const;

  // ---- cancellation (cancel.cc) --------------------------------------------
  // A Pending job and, in the same transaction, its pending dependents at
  // any depth. False when the job was not Pending in the namespace.
  Result<bool> cancel_job(const std::string& id,
                          const std::optional<std::string>& ns) const;
  Status cancel_cascade(const std::string& root_id, const std::string& reason,
                        const std::optional<std::string>& ns) const;
  Status mark_cancelled(const std::string& id,
                        const std::optional<std::string>& ns,
                        const std::optional<ClaimFence>& fence = {}) const;
  Result<bool> request_cancel(const std::string& id,
                              const std::optional<std::string>& ns) const;
  Result<std::uint64_t> expire_pending_jobs(std::int64_t now) const;
  Result<std::uint64_t> revoke_task(const std::string& task_name) const;
  Result<std::uint64_t> purge_queue(const std::string& queue) const;
  // Archives the job as Dead with the error, writes its dead letter and
  // cancels its pending dependents, all in one transaction. A job no longer
  // in `jobs` gets no dead letter (it was finished by someone else).
  Status move_to_dlq(const Job& job, const std::string& error,
                     const std::optional<std::string>& metadata, bool shed,
                     const std::optional<ClaimFence>& fence = {}) const;

  // ---- Dead letters, flow control, settings, locks, periodic tasks, history,
  // workers, topics, archive and maintenance (one file per family) --------
  // dead_letters.cc. retry_dead: a new Pending job from the entry, whose
  // metadata carries "__dlq_retry_count" and "__origin_job_id"; the entry is
  // deleted in the same transaction, so one entry never yields two jobs.
  Result<std::string> retry_dead(const std::string& dead_id,
                                 const std::optional<std::string>& ns) const;
  Result<bool> delete_dead(const std::string& dead_id,
                           const std::optional<std::string>& ns) const;
  Result<std::vector<DeadJobEntry>> dead_letters(
      std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const;
  Result<std::vector<DeadJobEntry>> dead_letters_after(
      std::int64_t limit, const std::optional<DeadLetterCursor>& cursor,
      const std::optional<std::string>& ns) const;
  Result<std::vector<DeadJobEntry>> dead_letters_by_task(
      const std::string& task_name, std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const;
  Result<std::uint64_t> purge_dead_by_task(const std::string& task_name) const;
  Result<std::vector<DeadJobEntry>> dlq_auto_retry_candidates(
      std::int64_t cutoff, std::uint32_t max_retries,
      const std::optional<std::string>& ns,
      const std::vector<std::string>& queues, std::int64_t limit) const;

  // flow_control.cc. try_acquire_token reads the clock once; the _at form
  // takes the caller's reading (tests, callers holding one already).
  Status pause_queue(const std::string& queue) const;
  Status resume_queue(const std::string& queue) const;
  Result<std::vector<std::string>> list_paused_queues() const;
  Result<bool> try_acquire_token(const std::string& key, double max_tokens,
                                 double refill_rate) const;
  Result<bool> try_acquire_token_at(const std::string& key, double max_tokens,
                                    double refill_rate, std::int64_t now) const;
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(
      const std::string& task_name) const;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers() const;
  Status save_circuit_breaker(const CircuitBreakerState& state) const;

  // settings_locks.cc. A lock is taken in "BEGIN EXCLUSIVE": of two racing
  // acquirers exactly one wins.
  Result<std::map<std::string, std::string>> list_settings() const;
  Result<bool> delete_setting(std::string_view key) const;
  // Compare-and-set: expected absent means "only while the key is unset".
  Result<bool> set_setting_if(std::string_view key,
                              const std::optional<std::string>& expected,
                              std::string_view value) const;
  Result<bool> acquire_lock(const std::string& lock_name,
                            const std::string& owner_id,
                            std::int64_t ttl_ms) const;
  Result<bool> extend_lock(const std::string& lock_name,
                           const std::string& owner_id,
                           std::int64_t ttl_ms) const;
  Result<bool> release_lock(const std::string& lock_name,
                            const std::string& owner_id) const;
  Result<std::optional<LockInfo>> get_lock_info(
      const std::string& lock_name) const;
  Result<std::uint64_t> reap_expired_locks(std::int64_t now) const;

  // periodic.cc
  Status register_periodic(const PeriodicEntry& entry) const;
  Result<std::vector<PeriodicEntry>> list_periodic() const;
  Result<bool> delete_periodic(const std::string& name) const;
  Result<bool> set_periodic_enabled(const std::string& name,
                                    bool enabled) const;
  Result<std::vector<PeriodicEntry>> due_periodic_tasks(std::int64_t now) const;
  Status update_periodic_schedule(const std::string& name,
                                  std::int64_t last_run,
                                  std::int64_t next_run) const;

  // history.cc: metrics, task logs and replay history.
  Status record_metric(const std::string& task_name, const std::string& job_id,
                       std::int64_t wall_time_ns, std::int64_t memory_bytes,
                       bool succeeded,
                       const std::optional<std::string>& ns) const;
  Result<std::vector<MetricEntry>> get_metrics(
      const std::optional<std::string>& task_name, std::int64_t since,
      const std::optional<std::string>& ns) const;
  Status write_task_log(const std::string& job_id, const std::string& task_name,
                        const std::string& level, const std::string& message,
                        const std::optional<std::string>& extra,
                        const std::optional<std::string>& ns) const;
  Result<std::vector<LogEntry>> get_task_logs(
      const std::string& job_id, const std::optional<std::string>& ns) const;
  Result<std::vector<LogEntry>> query_task_logs(
      const std::optional<std::string>& task_name,
      const std::optional<std::string>& level, std::int64_t since,
      std::int64_t limit, const std::optional<std::string>& ns) const;
  Status record_replay(const std::string& original_job_id,
                       const std::string& replay_job_id,
                       const std::optional<Bytes>& original_result,
                       const std::optional<Bytes>& replay_result,
                       const std::optional<std::string>& original_error,
                       const std::optional<std::string>& replay_error) const;
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(
      const std::string& original_job_id) const;

  // workers.cc. reap_dead_workers returns only the ids it deleted.
  Status register_worker(const WorkerRegistration& registration) const;
  Status worker_heartbeat(const std::string& worker_id,
                          const std::optional<std::string>& resource_health) const;
  Status set_worker_status(const std::string& worker_id,
                           WorkerStatus status) const;
  Result<std::vector<WorkerRow>> list_workers() const;
  Result<std::vector<std::string>> list_live_workers(std::int64_t cutoff) const;
  Result<std::vector<std::string>> reap_dead_workers() const;
  Status unregister_worker(const std::string& worker_id) const;

  // retention.cc: archive listings, preview and purge sweeps (batches of
  // at most 500 rows, each its own "BEGIN IMMEDIATE" transaction).
  Result<std::vector<Job>> list_archived(
      std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const;
  Result<std::vector<Job>> list_archived_after(
      std::int64_t limit, const std::optional<ArchivedCursor>& after,
      const std::optional<std::string>& ns) const;
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs,
                                            std::int64_t now) const;
  Result<std::uint64_t> purge_dead(std::int64_t cutoff) const;
  Result<std::uint64_t> purge_completed(std::int64_t cutoff) const;
  Result<std::uint64_t> purge_task_logs(std::int64_t cutoff) const;
  Result<std::uint64_t> purge_metrics(std::int64_t cutoff) const;
  Result<std::uint64_t> purge_job_errors(std::int64_t cutoff) const;
  Result<std::uint64_t> purge_dead_with_ttl(
      std::optional<std::int64_t> cutoff) const;
  Result<std::uint64_t> purge_completed_with_ttl(
      std::optional<std::int64_t> cutoff) const;

  // maintenance.cc: reads only.
  Result<std::vector<JobError>> get_job_errors(
      const std::string& job_id, const std::optional<std::string>& ns) const;
  Result<std::vector<Job>> list_timed_out_jobs(
      std::int64_t now, const std::optional<std::string>& ns) const;
  Result<std::vector<std::pair<Job, std::string>>> recover_orphaned_jobs(
      const std::vector<std::string>& live_owners, std::int64_t now,
      const std::optional<std::string>& ns) const;
  Result<std::int64_t> count_running_by_task(
      const std::string& task_name, const std::optional<std::string>& ns) const;
  Result<std::int64_t> count_pending_by_queue(const std::string& queue) const;

  // topics.cc. Messages get ids that grow in commit order, so a cursor
  // reader never skips a message committed after it read.
  Status declare_topic(const std::string& name, TopicMode mode,
                       std::optional<std::int64_t> retention_ms) const;
  Result<std::optional<std::pair<std::string, TopicEntry>>> get_topic(
      const std::string& name) const;
  Result<std::vector<std::pair<std::string, TopicEntry>>> list_declared_topics()
      const;
  Status register_subscription(const SubEntry& entry) const;
  Result<bool> set_subscription_active(const std::string& topic,
                                       const std::string& subscription,
                                       bool active) const;
  Result<bool> unsubscribe(const std::string& topic,
                           const std::string& subscription) const;
  Result<std::vector<SubEntry>> list_subscriptions() const;
  Result<std::vector<SubEntry>> list_topic_subscriptions(
      const std::string& topic) const;
  Result<TopicMessage> append_topic_message(
      const std::string& topic, Bytes payload,
      const std::optional<std::string>& metadata,
      const std::optional<std::string>& notes,
      std::optional<std::int64_t> expires_at) const;
  // (topic_publish.cc) Appends `publish.message`, when present, then stores
  // the jobs (as enqueue_unique_batch when idempotent, else as
  // enqueue_batch), all in one "BEGIN IMMEDIATE" transaction: on failure
  // neither the message nor any job is stored. When idempotent and every
  // job's key is held by a live job, nothing is written and the holders
  // are returned. Returns the jobs in request order.
  Result<std::vector<Job>> publish_to_topic(TopicPublish publish) const;
  Result<std::vector<TopicMessage>> read_topic_messages(
      const std::string& topic, const std::string& subscription,
      std::int64_t limit) const;
  Result<bool> ack_topic_cursor(const std::string& topic,
                                const std::string& subscription,
                                const std::string& cursor) const;
  Result<std::vector<TopicMessage>> lease_topic_messages(
      const std::string& topic, const std::string& subscription,
      std::int64_t limit, std::int64_t visibility_ms, std::int64_t now) const;
  Result<bool> ack_message(const std::string& topic,
                           const std::string& subscription,
                           const std::string& message_id) const;
  Result<bool> nack_message(const std::string& topic,
                            const std::string& subscription,
                            const std::string& message_id) const;
  Result<std::vector<TopicLogStat>> topic_log_stats() const;
  Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const;
  Result<std::uint64_t> purge_topic_messages(std::int64_t now,
                                             std::int64_t limit) const;
  Result<std::uint64_t> reap_ephemeral_subscriptions(
      const std::vector<std::string>& live_worker_ids) const;
  // ---- end of the dead-letter ... maintenance block ------------------------

  // ---- helpers on an open connection ----------------------------------------
  // Moves the finished job into `archived_jobs`, deleting its live row, its
  // steps and its claim.
  static Status archive_job_row(SqliteConnection& conn, const Job& job);
  // The fence check; passes with the job's namespace or fails with the
  // claim-lost error. With insert_missing a missing claim row is written.
  static Result<std::optional<std::string>> claim_fence(
      SqliteConnection& conn, const std::string& job_id,
      const ClaimFence& fence, const std::optional<std::string>& ns,
      bool insert_missing);

  const std::shared_ptr<SqlitePool>& pool() const { return pool_; }

 private:
  explicit SqliteBackend(std::shared_ptr<SqlitePool> pool)
      : pool_(std::move(pool)) {}

  std::shared_ptr<SqlitePool> pool_;
};

}  // namespace tovrin::storage::sqlite
