// SPDX-License-Identifier: Apache-2.0
// SqlBackend: the storage interface on a relational engine. Every operation
// body is written once here, over the engine's sessions, and serves SQLite
// and PostgreSQL alike; an operation checks out one session, holds it for
// the whole operation and never takes a second. Copies of the shared
// pointer share the engine's pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/storage/sql/engine.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/storage.h"

namespace tovrin::storage::sqlops {

// The target of the warning about a completed job whose move to the
// archive failed.
inline constexpr const char* kArchiveMoveTarget =
    "tovrin_core::storage::sql::archive";

class SqlBackend final : public Backend {
 public:
  // `reach`: the one `engine` reports to, if any.
  SqlBackend(std::shared_ptr<const Engine> engine,
             std::shared_ptr<const Clock> clock,
             std::shared_ptr<StoreReach> reach = nullptr);

  BackendKind kind() const override { return engine_->kind(); }
  Result<bool> is_migrated() const override { return engine_->is_migrated(); }
  Status check_database_file() const override {
    return engine_->check_database_file();
  }
  void on_worker_stop() const override { engine_->on_worker_stop(); }

  // ---- JobStore (enqueue.cc, job_reads.cc, cancel.cc, maintenance.cc,
  // topic_publish.cc)
  Result<Job> enqueue(NewJob request) const override;
  Result<std::vector<Job>> enqueue_batch(
      std::vector<NewJob> requests) const override;
  Result<std::pair<Job, bool>> enqueue_unique(NewJob request) const override;
  Result<std::vector<std::pair<Job, bool>>> enqueue_unique_batch(
      std::vector<NewJob> requests) const override;
  Result<Job> enqueue_debounced(NewJob request,
                                const DebounceOptions& options) const override;
  Result<std::vector<Job>> publish(std::vector<NewJob> requests) const override;
  Result<std::optional<Job>> get_job(
      const std::string& id,
      const std::optional<std::string>& ns) const override;
  Result<std::optional<Job>> get_job_state(
      const std::string& id,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<Job>> list_jobs_filtered(
      const JobFilter& filter, std::int64_t limit,
      std::int64_t offset) const override;
  Result<std::vector<Job>> list_jobs_filtered_after(
      const JobFilter& filter, std::int64_t limit,
      const std::optional<JobCursor>& cursor) const override;
  Result<QueueStats> stats(const std::optional<std::string>& ns) const override;
  Result<QueueStats> stats_by_queue(
      const std::string& queue,
      const std::optional<std::string>& ns) const override;
  Result<std::map<std::string, QueueStats>> stats_all_queues(
      const std::optional<std::string>& ns) const override;
  Result<bool> is_cancel_requested(
      const std::string& id,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<std::string>> get_dependents(
      const std::string& id,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<std::string>> get_dependencies(
      const std::string& id,
      const std::optional<std::string>& ns) const override;
  Result<bool> cancel_job(const std::string& id,
                          const std::optional<std::string>& ns) const override;
  Status cancel_cascade(const std::string& root_id, const std::string& reason,
                        const std::optional<std::string>& ns) const override;
  Result<bool> request_cancel(
      const std::string& id,
      const std::optional<std::string>& ns) const override;
  Result<std::uint64_t> expire_pending_jobs(std::int64_t now) const override;
  Result<std::uint64_t> revoke_task(
      const std::string& task_name) const override;
  Result<std::uint64_t> purge_queue(const std::string& queue) const override;
  Status update_progress(const std::string& id, std::uint32_t progress,
                         const std::optional<std::string>& ns) const override;
  Result<std::int64_t> count_running_by_task(
      const std::string& task_name,
      const std::optional<std::string>& ns) const override;
  Result<std::int64_t> count_pending_by_queue(
      const std::string& queue) const override;
  // ---- ClaimStore (dequeue.cc, claims.cc, steps.cc, completion.cc, cancel.cc,
  // maintenance.cc)
  using ClaimStore::dequeue;
  using ClaimStore::dequeue_and_claim_batch;
  using ClaimStore::dequeue_batch;
  Result<std::optional<Job>> dequeue(const std::vector<std::string>& queues,
                                     std::int64_t now,
                                     const std::optional<std::string>& ns,
                                     const LifoQueues& lifo_queues,
                                     const TaskFilter& tasks) const override;
  Result<std::vector<Job>> dequeue_batch(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, std::uint64_t limit,
      const LifoQueues& lifo_queues, const TaskFilter& tasks) const override;
  Result<std::optional<std::int64_t>> claim_execution(
      const std::string& job_id, const std::string& owner) const override;
  Result<std::vector<std::optional<std::int64_t>>> claim_executions(
      const std::vector<std::string>& job_ids,
      const std::string& owner) const override;
  // Claims and their rows in one transaction per queue (dequeue.cc).
  Result<ClaimedBatch> dequeue_and_claim_batch(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, std::uint64_t limit,
      const LifoQueues& lifo_queues, const std::string& owner,
      const TaskFilter& tasks) const override;
  Result<std::optional<std::int64_t>> reclaim_execution(
      const std::string& job_id, const std::string& from_owner,
      const std::string& to_owner) const override;
  Status clear_execution_claim(
      const std::string& job_id,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>>
  claims_written_between(const std::string& owner, std::int64_t from_ms,
                         std::int64_t to_ms) const override;
  Result<std::uint64_t> purge_execution_claims(
      std::int64_t cutoff) const override;
  Result<std::optional<Bytes>> read_payload(
      const std::string& job_id, const std::optional<std::string>& ns,
      const ClaimFence& fence) const override;
  Result<bool> verify_execution_claim(
      const std::string& job_id, const std::string& owner, std::int32_t attempt,
      std::optional<std::int64_t> epoch,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<StepRecord>> load_steps(
      const std::string& job_id,
      const std::optional<std::string>& ns) const override;
  Result<bool> commit_step(const StepToCommit& step, const std::string& owner,
                           std::int32_t attempt,
                           std::optional<std::int64_t> epoch,
                           const StepLimits& limits,
                           const std::optional<std::string>& ns) const override;
  Result<SleepOutcome> commit_sleep(
      const StepToCommit& step, const std::string& owner, std::int32_t attempt,
      std::optional<std::int64_t> epoch, std::int64_t wake_at,
      const StepLimits& limits,
      const std::optional<std::string>& ns) const override;
  Status complete_job(const std::string& id, std::optional<Bytes> result,
                      const std::optional<std::string>& ns,
                      const std::optional<ClaimFence>& fence) const override;
  Status complete_batch(const std::vector<CompletedJob>& jobs,
                        const std::optional<std::string>& ns) const override;
  // SQLite has one writer: a batch is one transaction. PostgreSQL writes
  // each job's rows and index entries in the server process of the
  // session, so pieces on sessions of their own complete side by side.
  CompletionPieces completion_pieces() const override {
    if (dialect() == sql::Dialect::kSqlite) return {};
    return {kCompletionPiece, kCompletionPiecesAtOnce};
  }
  Status retry_job(const std::string& id, std::int64_t due_at,
                   const std::optional<std::string>& ns,
                   const std::optional<ClaimFence>& fence) const override;
  Status reschedule_job(const std::string& id, std::int64_t due_at,
                        const std::optional<std::string>& ns) const override;
  Result<std::vector<bool>> give_back_jobs(
      const std::vector<GiveBackJob>& jobs,
      const std::optional<std::string>& ns) const override;
  // PostgreSQL keeps a stored payload as it is when other columns change.
  bool give_back_rewrites_payload() const override {
    return dialect() == sql::Dialect::kSqlite;
  }
  Result<bool> requeue_job(const std::string& id,
                           std::int64_t now) const override;
  Status record_error(const std::string& id, std::int32_t attempt,
                      const std::string& error,
                      const std::optional<std::string>& ns) const override;
  Status mark_cancelled(const std::string& id,
                        const std::optional<std::string>& ns,
                        const std::optional<ClaimFence>& fence) const override;
  Status move_to_dlq(const Job& job, const std::string& error,
                     const std::optional<std::string>& metadata, bool shed,
                     const std::optional<ClaimFence>& fence) const override;
  Result<std::vector<Job>> list_timed_out_jobs(
      std::int64_t now, const std::optional<std::string>& ns) const override;
  Result<std::vector<std::optional<std::string>>> claim_owners(
      const std::vector<std::string>& job_ids) const override;
  Result<std::vector<std::pair<Job, std::string>>> recover_orphaned_jobs(
      const std::vector<std::string>& live_owners, std::int64_t now,
      const std::optional<std::string>& ns) const override;
  // ---- CoordinationStore (settings_locks.cc, flow_control.cc, periodic.cc,
  // workers.cc)
  Result<std::optional<std::string>> get_setting(
      std::string_view key) const override;
  Status set_setting(std::string_view key,
                     std::string_view value) const override;
  Result<std::map<std::string, std::string>> list_settings() const override;
  Result<bool> delete_setting(std::string_view key) const override;
  Result<bool> set_setting_if(std::string_view key,
                              const std::optional<std::string>& expected,
                              std::string_view value) const override;
  Result<bool> acquire_lock(const std::string& lock_name,
                            const std::string& owner_id,
                            std::int64_t ttl_ms) const override;
  Result<bool> extend_lock(const std::string& lock_name,
                           const std::string& owner_id,
                           std::int64_t ttl_ms) const override;
  Result<bool> release_lock(const std::string& lock_name,
                            const std::string& owner_id) const override;
  Result<std::optional<LockInfo>> get_lock_info(
      const std::string& lock_name) const override;
  Result<std::uint64_t> reap_expired_locks(std::int64_t now) const override;
  Status pause_queue(const std::string& queue) const override;
  Status resume_queue(const std::string& queue) const override;
  Result<std::vector<std::string>> list_paused_queues() const override;
  Result<bool> try_acquire_token(const std::string& key, double max_tokens,
                                 double refill_rate) const override;
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(
      const std::string& task_name) const override;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers()
      const override;
  Status save_circuit_breaker(const CircuitBreakerState& state) const override;
  Status register_periodic(const PeriodicEntry& entry) const override;
  Result<std::optional<std::string>> registered_timezone(
      const PeriodicEntry& entry) const override;
  Result<std::vector<PeriodicEntry>> list_periodic() const override;
  Result<bool> delete_periodic(const std::string& name) const override;
  Result<bool> set_periodic_enabled(const std::string& name,
                                    bool enabled) const override;
  Result<std::vector<PeriodicEntry>> due_periodic_tasks(
      std::int64_t now) const override;
  Status update_periodic_schedule(const std::string& name,
                                  std::int64_t last_run,
                                  std::int64_t next_run) const override;
  Result<std::optional<std::pair<Job, bool>>> fire_periodic_slot(
      const std::string& name, std::int64_t slot, std::int64_t last_run,
      std::int64_t next_run, NewJob job) const override;
  Status register_worker(const WorkerRegistration& registration) const override;
  Status worker_heartbeat(
      const std::string& worker_id,
      const std::optional<std::string>& resource_health) const override;
  Status renew_worker(
      const WorkerRegistration& worker,
      const std::optional<std::string>& resource_health) const override;
  Status set_worker_status(const std::string& worker_id,
                           WorkerStatus status) const override;
  Result<std::vector<WorkerRow>> list_workers() const override;
  Result<std::vector<std::string>> list_live_workers(
      std::int64_t cutoff) const override;
  Result<std::vector<std::string>> reap_dead_workers() const override;
  Status unregister_worker(const std::string& worker_id) const override;
  // ---- TopicStore (topics.cc, topic_publish.cc)
  Status declare_topic(const std::string& name, TopicMode mode,
                       std::optional<std::int64_t> retention_ms) const override;
  Result<std::optional<std::pair<std::string, TopicEntry>>> get_topic(
      const std::string& name) const override;
  Result<std::vector<std::pair<std::string, TopicEntry>>> list_declared_topics()
      const override;
  Status register_subscription(const SubEntry& entry) const override;
  Result<bool> set_subscription_active(const std::string& topic,
                                       const std::string& subscription,
                                       bool active) const override;
  Result<bool> unsubscribe(const std::string& topic,
                           const std::string& subscription) const override;
  Result<std::vector<SubEntry>> list_subscriptions() const override;
  Result<std::vector<SubEntry>> list_topic_subscriptions(
      const std::string& topic) const override;
  Result<TopicMessage> append_topic_message(
      const std::string& topic, Bytes payload,
      const std::optional<std::string>& metadata,
      const std::optional<std::string>& notes,
      std::optional<std::int64_t> expires_at) const override;
  Result<std::vector<Job>> publish_to_topic(
      TopicPublish publish) const override;
  Result<std::vector<TopicMessage>> read_topic_messages(
      const std::string& topic, const std::string& subscription,
      std::int64_t limit) const override;
  Result<bool> ack_topic_cursor(const std::string& topic,
                                const std::string& subscription,
                                const std::string& cursor) const override;
  Result<std::vector<TopicMessage>> lease_topic_messages(
      const std::string& topic, const std::string& subscription,
      std::int64_t limit, std::int64_t visibility_ms,
      std::int64_t now) const override;
  Result<bool> ack_message(
      const std::string& topic, const std::string& subscription,
      const std::string& message_id,
      const std::optional<std::string>& lease_token) const override;
  Result<bool> nack_message(
      const std::string& topic, const std::string& subscription,
      const std::string& message_id,
      const std::optional<std::string>& lease_token) const override;
  Result<std::vector<TopicLogStat>> topic_log_stats() const override;
  Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const override;
  Result<std::uint64_t> purge_topic_messages(std::int64_t now,
                                             std::int64_t limit) const override;
  Result<std::uint64_t> reap_ephemeral_subscriptions(
      const std::vector<std::string>& live_worker_ids) const override;
  // ---- HistoryStore (dead_letters.cc, history.cc, maintenance.cc, archive.cc,
  // retention.cc)
  Result<std::string> retry_dead(
      const std::string& dead_id,
      const std::optional<std::string>& ns) const override;
  Result<bool> delete_dead(const std::string& dead_id,
                           const std::optional<std::string>& ns) const override;
  Result<std::vector<DeadJobEntry>> dead_letters(
      std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<DeadJobEntry>> dead_letters_after(
      std::int64_t limit, const std::optional<DeadLetterCursor>& cursor,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<DeadJobEntry>> dead_letters_by_task(
      const std::string& task_name, std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const override;
  Result<std::uint64_t> purge_dead_by_task(
      const std::string& task_name) const override;
  Result<std::vector<DeadJobEntry>> dlq_auto_retry_candidates(
      std::int64_t cutoff, std::uint32_t max_retries,
      const std::optional<std::string>& ns,
      const std::vector<std::string>& queues,
      std::int64_t limit) const override;
  Status record_metric(const std::string& task_name, const std::string& job_id,
                       std::int64_t wall_time_ns, std::int64_t memory_bytes,
                       bool succeeded,
                       const std::optional<std::string>& ns) const override;
  Result<std::vector<MetricEntry>> get_metrics(
      const std::optional<std::string>& task_name, std::int64_t since,
      const std::optional<std::string>& ns) const override;
  Status write_task_log(const std::string& job_id, const std::string& task_name,
                        const std::string& level, const std::string& message,
                        const std::optional<std::string>& extra,
                        const std::optional<std::string>& ns) const override;
  Result<std::vector<LogEntry>> get_task_logs(
      const std::string& job_id,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<LogEntry>> query_task_logs(
      const std::optional<std::string>& task_name,
      const std::optional<std::string>& level, std::int64_t since,
      std::int64_t limit, const std::optional<std::string>& ns) const override;
  Status record_replay(
      const std::string& original_job_id, const std::string& replay_job_id,
      const std::optional<Bytes>& original_result,
      const std::optional<Bytes>& replay_result,
      const std::optional<std::string>& original_error,
      const std::optional<std::string>& replay_error) const override;
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(
      const std::string& original_job_id) const override;
  Result<std::vector<JobError>> get_job_errors(
      const std::string& job_id,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<Job>> list_archived(
      std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<Job>> list_archived_after(
      std::int64_t limit, const std::optional<ArchivedCursor>& after,
      const std::optional<std::string>& ns) const override;
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) const override;
  Result<std::uint64_t> archive_owed_moves() const override;
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs,
                                            std::int64_t now) const override;
  Result<std::uint64_t> purge_dead(std::int64_t cutoff) const override;
  Result<std::uint64_t> purge_completed(std::int64_t cutoff) const override;
  Result<std::uint64_t> purge_task_logs(std::int64_t cutoff,
                                        const PurgeScope& scope) const override;
  Result<std::uint64_t> purge_metrics(std::int64_t cutoff,
                                      const PurgeScope& scope) const override;
  Result<std::uint64_t> purge_job_errors(
      std::int64_t cutoff, const PurgeScope& scope) const override;
  Result<std::uint64_t> purge_dead_with_ttl(
      std::optional<std::int64_t> cutoff,
      const PurgeScope& scope) const override;
  Result<std::uint64_t> purge_completed_with_ttl(
      std::optional<std::int64_t> cutoff,
      const PurgeScope& scope) const override;
  Result<std::vector<std::string>> retention_namespaces(
      std::size_t limit) const override;

  // ---- helpers on an open session ----------------------------------------
  // Moves the finished job into `archived_jobs`, deleting its live row, its
  // steps and its claim.
  static Status archive_job_row(Session& conn, const Job& job);
  // Moves jobs a batch completion left Complete in `jobs` (their payload
  // too large to copy inside it) to the archive, one transaction each. A
  // move that fails is logged once, as a warning naming the jobs and the
  // cause, and owed: archive_owed_moves (a worker's maintenance) or the
  // next open's archive step makes it. Cannot fail.
  void archive_in_place(Session& conn, const std::vector<std::string>& ids) const;
  // Moves the finished job `id` from `jobs` to `archived_jobs` in one
  // transaction (the archive step's two statements for one job); answers
  // whether its live row went.
  static Result<bool> move_to_archive(Session& conn, const std::string& id);
  // Writes a claim row for each job, owned by `owner`, with a fresh epoch;
  // answers the epoch per job, or none where a row was already there.
  static Result<std::vector<std::optional<std::int64_t>>> insert_claims(
      Session& conn, const std::vector<std::string>& job_ids,
      const std::string& owner, std::int64_t claimed_at);
  // The fence check; passes with the job's namespace or fails with the
  // claim-lost error. With insert_missing_at a missing claim row is
  // written, claimed at that instant. On PostgreSQL the job and claim rows
  // are locked as `lock` says: the writes of an attempt's outcome pass
  // kForUpdateNoWait, so a row another session holds fails that one
  // outcome (a retryable busy error, after the short patience of
  // outcome_lock.h) instead of stalling the result handler behind it.
  static Result<std::optional<std::string>> claim_fence(
      Session& conn, const std::string& job_id, const ClaimFence& fence,
      const std::optional<std::string>& ns,
      std::optional<std::int64_t> insert_missing_at,
      sql::RowLock lock = sql::RowLock::kForUpdate);
  // An attempt's outcome written on `conn`: `body` in one write
  // transaction, after the fence check of `job_id` (rows locked NOWAIT)
  // when there is a fence, the whole tried again while a lock is refused
  // (outcome_lock.h).
  static Status write_outcome(Session& conn, const std::string& job_id,
                              const std::optional<ClaimFence>& fence,
                              const std::optional<std::string>& ns,
                              const std::function<Status()>& body);

  // One pooled session of the engine.
  Result<SessionLease> session() const { return engine_->session(); }
  // The engine's session for claims and completions.
  Result<SessionLease> write_session() const {
    return engine_->write_session();
  }
  sql::Dialect dialect() const { return engine_->dialect(); }
  // A PostgreSQL batch completion's pieces (completion_pieces).
  static constexpr std::size_t kCompletionPiece = 128;
  static constexpr std::size_t kCompletionPiecesAtOnce = 3;
  // The clock the operations read.
  std::int64_t now() const { return clock_->now_ms(); }
  // The engine (tests reach its pool through it).
  const Engine& engine() const { return *engine_; }

  // Applies the engine's pending migrations, then archives finished jobs.
  Result<MigrationReport> apply_migrations() const override;

 private:
  std::shared_ptr<const Engine> engine_;
  std::shared_ptr<const Clock> clock_;
  // Set when a completion left a job Complete in `jobs` unmoved; cleared
  // by the archive_owed_moves call that finds nothing more to move.
  // Atomic: completions and the maintenance set and clear it from any
  // thread, and no other state goes with it.
  mutable std::atomic<bool> archive_owed_{false};
};

}  // namespace tovrin::storage::sqlops
