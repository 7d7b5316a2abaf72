// SPDX-License-Identifier: Apache-2.0
// RedisBackend: the storage interface on Redis. It holds the key space, a
// small connection pool (one connection per running operation, never
// shared) and the clock its operations read.
//
// Atomicity comes from Redis alone: a change that tests state and writes
// several keys is one Lua script (or MULTI/EXEC); scripts that rewrite a
// job document compare it with the text read first (job_docs.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/merged_writes.h"
#include "core/storage/redis_backend/pool.h"
#include "core/storage/redis_backend/document_edit.h"
#include "core/storage/redis_backend/started_jobs.h"
#include "core/storage/storage.h"

namespace tovrin::storage::redis_backend {

struct StoredJob;

class RedisBackend final : public Backend {
 public:
  // Parses the URL, builds the pool and proves the server with PING. Reads
  // the server's bulk limit and eviction policy, and warns once when the
  // policy may evict keys (server_settings.h). Failure: the config error
  // carrying "Redis connection error: ..." or "Redis ping failed: ..."
  // (never the password). `clock` null: the system clock. Every command of
  // the pool's connections passes `seam` when it is set (command_seam.h).
  static Result<std::shared_ptr<RedisBackend>> open(
      const std::string& url, std::string prefix,
      std::shared_ptr<const Clock> clock, CommandSeam seam = {});

  BackendKind kind() const override { return BackendKind::kRedis; }
  Result<bool> is_migrated() const override { return true; }
  // Redis has no schema: nothing runs, the report says so.
  Result<MigrationReport> apply_migrations() const override;

  // Jobs ------------------------------------------------------------------
  Result<std::optional<Job>> get_job(
      const std::string& id,
      const std::optional<std::string>& ns) const override;
  // A large document is read by its ends (payload_in_store).
  Result<std::optional<Job>> get_job_state(
      const std::string& id,
      const std::optional<std::string>& ns) const override;
  // One exchange per page of ids: the live and the archived documents.
  Result<std::vector<std::optional<Job>>> get_jobs(
      const std::vector<std::string>& ids,
      const std::optional<std::string>& ns) const override;

  // job_state.cc
  Result<bool> cancel_job(const std::string& id,
                          const std::optional<std::string>& ns) const override;
  Status cancel_cascade(const std::string& root_id, const std::string& reason,
                        const std::optional<std::string>& ns) const override;
  Result<std::vector<std::string>> get_dependents(
      const std::string& id,
      const std::optional<std::string>& ns) const override;
  Status mark_cancelled(const std::string& id,
                        const std::optional<std::string>& ns,
                        const std::optional<ClaimFence>& fence) const override;
  Result<std::uint64_t> revoke_task(
      const std::string& task_name) const override;
  Result<std::uint64_t> purge_queue(const std::string& queue) const override;
  Status retry_job(const std::string& id, std::int64_t due_at,
                   const std::optional<std::string>& ns,
                   const std::optional<ClaimFence>& fence) const override;
  Status reschedule_job(const std::string& id, std::int64_t due_at,
                        const std::optional<std::string>& ns) const override;
  Result<std::vector<bool>> give_back_jobs(
      const std::vector<GiveBackJob>& jobs,
      const std::optional<std::string>& ns) const override;
  Result<bool> requeue_job(const std::string& id,
                           std::int64_t now) const override;
  Status update_progress(const std::string& id, std::uint32_t progress,
                         const std::optional<std::string>& ns) const override;

  // Durable steps (steps.cc)
  // ---------------------------------------------------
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

  // Counts (counts.cc): live and archived counts of a status added.
  Result<QueueStats> stats(const std::optional<std::string>& ns) const override;
  Result<QueueStats> stats_by_queue(
      const std::string& queue,
      const std::optional<std::string>& ns) const override;
  Result<std::int64_t> count_running_by_task(
      const std::string& task_name,
      const std::optional<std::string>& ns) const override;
  Result<std::int64_t> count_pending_by_queue(
      const std::string& queue) const override;

  // Live-job sweeps (sweeps.cc)
  // ------------------------------------------------ Expired Pending jobs are
  // archived as Cancelled "expired", and their Pending dependents cancelled.
  Result<std::uint64_t> expire_pending_jobs(std::int64_t now) const override;
  Result<std::vector<Job>> list_timed_out_jobs(
      std::int64_t now, const std::optional<std::string>& ns) const override;
  Result<std::vector<std::optional<std::string>>> claim_owners(
      const std::vector<std::string>& job_ids) const override;
  // Nothing when `live_owners` is empty.
  Result<std::vector<std::pair<Job, std::string>>> recover_orphaned_jobs(
      const std::vector<std::string>& live_owners, std::int64_t now,
      const std::optional<std::string>& ns) const override;

  // Claims (claims.cc) -------------------------------------------------------
  Result<std::optional<std::int64_t>> claim_execution(
      const std::string& job_id, const std::string& owner) const override;
  Result<std::vector<std::optional<std::int64_t>>> claim_executions(
      const std::vector<std::string>& job_ids,
      const std::string& owner) const override;
  Result<std::optional<std::int64_t>> reclaim_execution(
      const std::string& job_id, const std::string& from_owner,
      const std::string& to_owner) const override;
  Status clear_execution_claim(
      const std::string& job_id,
      const std::optional<std::string>& ns) const override;
  // The claims-by-time index over the window, then the claim values read
  // a page at a time (claims.cc).
  Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>>
  claims_written_between(const std::string& owner, std::int64_t from_ms,
                         std::int64_t to_ms) const override;
  // Spares the claims of jobs still Running, whatever their age.
  Result<std::uint64_t> purge_execution_claims(
      std::int64_t cutoff) const override;
  Result<std::optional<Bytes>> read_payload(
      const std::string& job_id, const std::optional<std::string>& ns,
      const ClaimFence& fence) const override;
  Result<bool> verify_execution_claim(
      const std::string& job_id, const std::string& owner, std::int32_t attempt,
      std::optional<std::int64_t> epoch,
      const std::optional<std::string>& ns) const override;

  // Coordination (coordination.cc) ------------------------------------------
  Status pause_queue(const std::string& queue) const override;
  Status resume_queue(const std::string& queue) const override;
  Result<std::vector<std::string>> list_paused_queues() const override;
  // Capacity and rate must be finite (a config error otherwise).
  Result<bool> try_acquire_token(const std::string& key, double max_tokens,
                                 double refill_rate) const override;
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(
      const std::string& task_name) const override;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers()
      const override;
  Status save_circuit_breaker(const CircuitBreakerState& state) const override;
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

  // Worker registry (workers.cc) ----------------------------------------------
  Status register_worker(const WorkerRegistration& registration) const override;
  // Also re-adds the id to the registry (a reaped worker that beats again
  // is live again).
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

  // Listings, statistics and dependency lists (listings.cc) ----------------
  // Candidates from the index sets, filtered, ordered newest first (ties by
  // id) and paged in memory; no payload and no result.
  Result<std::vector<Job>> list_jobs_filtered(
      const JobFilter& filter, std::int64_t limit,
      std::int64_t offset) const override;
  Result<std::vector<Job>> list_jobs_filtered_after(
      const JobFilter& filter, std::int64_t limit,
      const std::optional<JobCursor>& cursor) const override;
  Result<std::map<std::string, QueueStats>> stats_all_queues(
      const std::optional<std::string>& ns) const override;
  Result<std::vector<std::string>> get_dependencies(
      const std::string& id,
      const std::optional<std::string>& ns) const override;

  // Archive and retention (archive.cc, retention.cc) --------------------------
  Result<std::vector<Job>> list_archived(
      std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const override;
  // Keyset by the archive index score, then id, newest first.
  Result<std::vector<Job>> list_archived_after(
      std::int64_t limit, const std::optional<ArchivedCursor>& after,
      const std::optional<std::string>& ns) const override;
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) const override;
  // A completion archives in the transaction that ends the job.
  Result<std::uint64_t> archive_owed_moves() const override {
    return std::uint64_t{0};
  }
  Result<std::uint64_t> purge_completed(std::int64_t cutoff) const override;
  Result<std::uint64_t> purge_completed_with_ttl(
      std::optional<std::int64_t> cutoff,
      const PurgeScope& scope) const override;
  Result<std::uint64_t> purge_job_errors(
      std::int64_t cutoff, const PurgeScope& scope) const override;
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs,
                                            std::int64_t now) const override;
  Result<std::vector<std::string>> retention_namespaces(
      std::size_t limit) const override;

  // One queue per call (dequeue_one): the first queue with a due job
  // answers. Every queue is served in queue-score order (priority, then
  // the earliest due first): the dispatch-order map is not consulted.
  using ClaimStore::dequeue;
  using ClaimStore::dequeue_and_claim_batch;
  using ClaimStore::dequeue_batch;
  Result<std::optional<Job>> dequeue(const std::vector<std::string>& queues,
                                     std::int64_t now,
                                     const std::optional<std::string>& ns,
                                     const LifoQueues& lifo_queues,
                                     const TaskFilter& tasks) const override;
  // Redis has no batch publish: each request is an enqueue_unique.
  Result<std::vector<Job>> publish(std::vector<NewJob> requests) const override;

  // The job path ----------------------------------------------------------
  // enqueue_batch.cc: every dependency checked, then the jobs with all
  // their indexes in one MULTI/EXEC (all of a batch or none). A unique key
  // held by a live job refuses the enqueue.
  Result<Job> enqueue(NewJob request) const override;
  Result<std::vector<Job>> enqueue_batch(
      std::vector<NewJob> requests) const override;
  // keyed_enqueue.cc
  Result<std::pair<Job, bool>> enqueue_unique(NewJob request) const override;
  Result<std::vector<std::pair<Job, bool>>> enqueue_unique_batch(
      std::vector<NewJob> requests) const override;
  Result<Job> enqueue_debounced(NewJob request,
                                const DebounceOptions& options) const override;
  // dequeue_batch.cc: queue by queue, each walked in queue-score order; at
  // most 400 jobs a call.
  Result<std::vector<Job>> dequeue_batch(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, std::uint64_t limit,
      const LifoQueues& lifo_queues, const TaskFilter& tasks) const override;
  // The same walk, each job's execution claim written in the script that
  // starts it: every job returned is Running with its claim.
  Result<ClaimedBatch> dequeue_and_claim_batch(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, std::uint64_t limit,
      const LifoQueues& lifo_queues, const std::string& owner,
      const TaskFilter& tasks) const override;
  // completion.cc: one optimistic transaction; a batch is all or nothing.
  Status complete_job(const std::string& id, std::optional<Bytes> result,
                      const std::optional<std::string>& ns,
                      const std::optional<ClaimFence>& fence) const override;
  Status complete_batch(const std::vector<CompletedJob>& jobs,
                        const std::optional<std::string>& ns) const override;
  // WATCH costs the server time quadratic in the keys one transaction
  // watches (each new key is compared with every key watched before it):
  // 1,000 jobs (2,000 keys) cost about 12 ms, 128 jobs about 0.2 ms.
  // Three pieces go at once, on connections of their own: the documents one
  // piece encodes here overlap the commands the server runs for another.
  CompletionPieces completion_pieces() const override { return {128, 3}; }
  // job_errors.cc
  Status record_error(const std::string& id, std::int32_t attempt,
                      const std::string& error,
                      const std::optional<std::string>& ns) const override;
  Result<std::vector<JobError>> get_job_errors(
      const std::string& job_id,
      const std::optional<std::string>& ns) const override;
  // cancel_requests.cc
  Result<bool> request_cancel(
      const std::string& id,
      const std::optional<std::string>& ns) const override;
  Result<bool> is_cancel_requested(
      const std::string& id,
      const std::optional<std::string>& ns) const override;
  // Deletes the unique pointer while it names `job_id`.
  Status release_unique_key(RedisConnection& conn,
                            const std::optional<std::string>& ns,
                            const std::string& unique_key,
                            const std::string& job_id) const;
  // Adds the archive move of `done` (its final status set), which sat
  // under `from` among the live jobs, to a batch of writes the caller runs
  // in one atomic step. A finished document the server would refuse (too
  // long) adds nothing and fails with the permanent error of
  // check_finished_document_fits. `document`, when given, is the text of
  // `done` already written. With `in_place`, an edit of the live document
  // read under WATCH, the document is instead renamed to the archive and
  // edited there (its payload stays in the server): those two commands go
  // to `moves`, to run after `out`'s.
  Status append_archive(FoldedWrites& out, const Job& done, JobStatus from,
                        std::int64_t at,
                        std::optional<std::string> document = {},
                        DocumentEdit* in_place = nullptr,
                        std::vector<Argv>* moves = nullptr) const;

  // Histories, dead letters, periodic tasks, topics -----------------------
  // Metrics and replays (history.cc): plain pipelines, no expiry.
  Status record_metric(const std::string& task_name, const std::string& job_id,
                       std::int64_t wall_time_ns, std::int64_t memory_bytes,
                       bool succeeded,
                       const std::optional<std::string>& ns) const override;
  Result<std::vector<MetricEntry>> get_metrics(
      const std::optional<std::string>& task_name, std::int64_t since,
      const std::optional<std::string>& ns) const override;
  Result<std::uint64_t> purge_metrics(std::int64_t cutoff,
                                      const PurgeScope& scope) const override;
  // Metrics recorded at or before the cutoff (the retention preview).
  Result<std::uint64_t> count_metrics(std::int64_t cutoff) const;
  // Queues the writes of one metric record (document and both indexes).
  void append_metric(FoldedWrites& out, const MetricEntry& m) const;
  Status record_replay(
      const std::string& original_job_id, const std::string& replay_job_id,
      const std::optional<Bytes>& original_result,
      const std::optional<Bytes>& replay_result,
      const std::optional<std::string>& original_error,
      const std::optional<std::string>& replay_error) const override;
  // Oldest first, as on the SQL engines.
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(
      const std::string& original_job_id) const override;

  // The dead-letter move, retry, delete and auto-retry candidates
  // (dead_letters.cc). The move, and the retry, are each one MULTI/EXEC
  // under WATCH: the job is archived Dead exactly when its dead letter is
  // written, and one entry never yields two jobs.
  Status move_to_dlq(const Job& job, const std::string& error,
                     const std::optional<std::string>& metadata, bool shed,
                     const std::optional<ClaimFence>& fence) const override;
  Result<std::string> retry_dead(
      const std::string& dead_id,
      const std::optional<std::string>& ns) const override;
  Result<bool> delete_dead(const std::string& dead_id,
                           const std::optional<std::string>& ns) const override;
  Result<std::vector<DeadJobEntry>> dlq_auto_retry_candidates(
      std::int64_t cutoff, std::uint32_t max_retries,
      const std::optional<std::string>& ns,
      const std::vector<std::string>& queues,
      std::int64_t limit) const override;
  // Listings and purges (dead_letter_lists.cc). Listed entries carry no
  // payload.
  Result<std::vector<DeadJobEntry>> dead_letters(
      std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<DeadJobEntry>> dead_letters_after(
      std::int64_t limit, const std::optional<DeadLetterCursor>& cursor,
      const std::optional<std::string>& ns) const override;
  Result<std::vector<DeadJobEntry>> dead_letters_by_task(
      const std::string& task_name, std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const override;
  Result<std::uint64_t> purge_dead(std::int64_t cutoff) const override;
  Result<std::uint64_t> purge_dead_by_task(
      const std::string& task_name) const override;
  Result<std::uint64_t> purge_dead_with_ttl(
      std::optional<std::int64_t> cutoff,
      const PurgeScope& scope) const override;
  // Dead letters purge_dead_with_ttl would remove at `now` (the preview).
  Result<std::uint64_t> count_dead_letters(
      std::optional<std::int64_t> window_cutoff, std::int64_t now) const;
  // Members of a sorted set in descending (score, member) order after
  // `after` (a member no longer in the set continues at its place).
  Result<std::vector<std::string>> page_by_score(
      RedisConnection& conn, const std::string& key,
      const std::optional<std::pair<std::int64_t, std::string>>& after,
      std::uint64_t limit) const;

  // Task logs (task_logs.cc).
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
  Result<std::uint64_t> purge_task_logs(std::int64_t cutoff,
                                        const PurgeScope& scope) const override;
  // Log lines at or before the cutoff (the retention preview).
  Result<std::uint64_t> count_task_logs(std::int64_t cutoff) const;

  // Periodic tasks (periodic.cc). Pauses and schedule moves are
  // compare-and-writes of the document.
  Status register_periodic(const PeriodicEntry& entry) const override;
  // A registration replaces the zone: the entry's own.
  Result<std::optional<std::string>> registered_timezone(
      const PeriodicEntry& entry) const override {
    return entry.timezone;
  }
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

  // Topics and their streams (topics.cc). Message ids are stream ids.
  Status declare_topic(const std::string& name, TopicMode mode,
                       std::optional<std::int64_t> retention_ms) const override;
  Result<std::optional<std::pair<std::string, TopicEntry>>> get_topic(
      const std::string& name) const override;
  Result<std::vector<std::pair<std::string, TopicEntry>>> list_declared_topics()
      const override;
  Result<TopicMessage> append_topic_message(
      const std::string& topic, Bytes payload,
      const std::optional<std::string>& metadata,
      const std::optional<std::string>& notes,
      std::optional<std::int64_t> expires_at) const override;
  // The jobs first (all or nothing), then the message; an idempotent
  // publish whose every key is held appends nothing.
  Result<std::vector<Job>> publish_to_topic(
      TopicPublish publish) const override;
  Result<std::vector<TopicMessage>> read_topic_messages(
      const std::string& topic, const std::string& subscription,
      std::int64_t limit) const override;
  // A cursor must be a well-formed stream id, at most the stream's last.
  Result<bool> ack_topic_cursor(const std::string& topic,
                                const std::string& subscription,
                                const std::string& cursor) const override;
  Result<std::vector<TopicLogStat>> topic_log_stats() const override;

  // Subscriptions, leases and backlog figures (subscriptions.cc).
  Status register_subscription(const SubEntry& entry) const override;
  Result<bool> set_subscription_active(const std::string& topic,
                                       const std::string& subscription,
                                       bool active) const override;
  Result<bool> unsubscribe(const std::string& topic,
                           const std::string& subscription) const override;
  Result<std::vector<SubEntry>> list_subscriptions() const override;
  Result<std::vector<SubEntry>> list_topic_subscriptions(
      const std::string& topic) const override;
  // One script per call: a message is leased to one consumer at a time.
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
  Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const override;
  // Nothing with an empty live list; durable subscriptions are never
  // reaped.
  Result<std::uint64_t> reap_ephemeral_subscriptions(
      const std::vector<std::string>& live_worker_ids) const override;

  // The topic sweep (topic_sweep.cc).
  Result<std::uint64_t> purge_topic_messages(std::int64_t now,
                                             std::int64_t limit) const override;

  const KeySpace& keys() const { return keys_; }
  std::int64_t now() const { return clock_->now_ms(); }
  // A pooled connection for one operation.
  Result<RedisPool::Lease> connection() const { return pool_->checkout(); }
  // Writes a live job and its indexes as an enqueue does (tests arrange
  // jobs in any state with it). False when the id exists.
  Result<bool> TEST_insert_job(const Job& job) const;
  // Writes an archived job and its archive indexes as the archive move
  // does (tests arrange finished jobs with any fields).
  Status TEST_insert_archived(const Job& job) const;
  RedisPool& TEST_pool() const { return *pool_; }

 private:
  RedisBackend(std::string prefix, std::shared_ptr<RedisPool> pool,
               std::shared_ptr<const Clock> clock,
               std::uint64_t max_document_bytes)
      : keys_(std::move(prefix)),
        pool_(std::move(pool)),
        clock_(std::move(clock)),
        max_document_bytes_(max_document_bytes) {}

  // The checks of every enqueue path: check_new_job, and a document that
  // fits the server (document_limit.h).
  Status check_request(const NewJob& request) const;
  // Folds the breaker index of earlier versions (a set at cb:all, where
  // the breaker of a task named "all" belongs) into breakers_all() and
  // removes it; a breaker document there is left alone. One script.
  static Status move_breaker_index(RedisConnection& conn,
                                   const KeySpace& keys);

  // Every registered id with its last heartbeat (none when unset), in set
  // order; the redis error when one is not an integer.
  Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>>
  read_heartbeats(RedisConnection& conn) const;

  // Counts of one queue (or of all) in the namespace (or in all), live
  // and archived added (counts.cc).
  Result<QueueStats> queue_stats(RedisConnection& conn,
                                 const std::optional<std::string>& queue,
                                 const std::optional<std::string>& ns) const;
  // SMEMBERS of a set of ids.
  Result<std::vector<std::string>> members(RedisConnection& conn,
                                           const std::string& set_key) const;
  // The live document keys of `ids`, in order.
  Argv job_keys(const std::vector<std::string>& ids) const;

  struct PendingChange {
    std::int64_t due_at;
    std::int32_t add_retry;
    bool release_claim;
    bool clear_cancel;
  };
  // Cancels the job when it is Pending in the namespace (archived with
  // `error` when given); false when it is not. `cascade` as archive_job.
  Result<bool> cancel_pending(RedisConnection& conn, const std::string& id,
                              const std::optional<std::string>& ns,
                              const std::optional<std::string>& error,
                              std::int64_t at, Cascade cascade) const;
  // Runs again the cascade of every job in unfinished_cascades (an error or
  // a crash cut it short), with the reason and namespace of the job's
  // archived document. The first failure is returned; the job stays listed.
  Status finish_cascades() const;
  // Cancels the Pending jobs of an id set, then their dependents.
  Result<std::uint64_t> cancel_all_in(const std::string& set_key,
                                      const std::string& error) const;
  // Running -> Pending as `change` says; "job not found" when the job is
  // not Running in the namespace, the claim-lost error when a fence fails.
  Status back_to_pending_from_running(const std::string& id,
                                      const std::optional<std::string>& ns,
                                      const std::optional<ClaimFence>& fence,
                                      const PendingChange& change) const;
  // give_back_jobs for jobs[first, last), in one script; marks in `given`
  // the jobs that went back.
  Status give_back_chunk(RedisConnection& conn,
                         const std::vector<GiveBackJob>& jobs,
                         std::size_t first, std::size_t last,
                         const std::optional<std::string>& ns,
                         std::vector<bool>& given) const;

  // The dependency rule of enqueue: "dependency not found: ..." when `dep`
  // is neither live (not Dead or Cancelled) nor archived Complete in `ns`.
  Status check_dependency(RedisConnection& conn, const std::string& dep,
                          const std::optional<std::string>& ns) const;
  // True when every dependency of the job is Complete (live or archived).
  Result<bool> dependencies_met(RedisConnection& conn, const Job& job) const;

  // The job path (see the files named above).
  Result<std::vector<Job>> write_new_jobs(std::vector<NewJob> requests) const;
  void append_new_job(std::vector<Argv>& out, const Job& job,
                      const std::vector<std::string>& deps) const;
  // The idempotent publish of publish_to_topic (topic_publish.cc): the jobs
  // whose keys no live job holds and the message in one MULTI/EXEC, or,
  // when every key is held, the holders and nothing written.
  Result<std::vector<Job>> publish_keyed(TopicPublish publish) const;
  // Appends the XADD of `m` (its topic, payload, created_at and optional
  // fields) to a transaction's commands.
  void append_topic_xadd(std::vector<Argv>& out, const TopicMessage& m) const;
  // WATCHes the unique pointers and refuses (storage error) a key given
  // twice or held by a live Pending or Running job.
  Status held_unique_keys(RedisConnection& conn,
                          const std::vector<std::string>& unique_keys) const;
  // The dependency triples of the keyed-enqueue scripts.
  void append_dep_args(Argv& args, const std::string& id,
                       const std::vector<std::string>& deps) const;
  Status finish_successes(const std::vector<CompletedJob>& items,
                          const std::optional<std::string>& ns,
                          bool record_metrics) const;
  // What the start script claims as it starts jobs: the owner, and the
  // epoch of each job started (none where a claim was already in place).
  struct StartClaims {
    std::string owner;
    std::vector<std::optional<std::int64_t>> epochs;
    // The walk failed after it had started some jobs (which it hands out
    // all the same): the failing step may have been a start whose reply
    // was lost.
    std::optional<CoreError> failed_after;
  };
  // Runs the start script over `jobs` (their Running forms; each starts
  // only while `edits[i]` holds and it is still Pending, and is written by
  // it; document_edit.h), claiming them when `claims` is given. Per job:
  // 0 not started, 1 started (and claimed), 2 started with an earlier claim
  // in place. The edits' texts are left as given; the rest is consumed.
  Result<std::vector<int>> start_jobs(RedisConnection& conn,
                                      const std::string& pending_key,
                                      const std::vector<Job>& jobs,
                                      std::vector<DocumentEdit>& edits,
                                      std::int64_t now,
                                      StartClaims* claims) const;
  // Starts up to `limit` jobs of one queue, of the tasks `tasks` admits,
  // reading `page` ids at a time; appends them to `started` and the ids it
  // archived as expired to `expired`.
  Status start_from_queue(
      RedisConnection& conn, const std::string& queue, std::int64_t now,
      const std::optional<std::string>& ns, std::size_t limit, std::size_t page,
      std::vector<Job>& started, std::vector<std::string>& expired,
      StartClaims* claims = nullptr, const TaskFilter& tasks = {}) const;
  // dequeue_batch, claiming what it starts when `claims` is given.
  Result<std::vector<Job>> start_batch(const std::vector<std::string>& queues,
                                       std::int64_t now,
                                       const std::optional<std::string>& ns,
                                       std::uint64_t limit, StartClaims* claims,
                                       const TaskFilter& tasks) const;
  static constexpr std::size_t kDequeuePage = 100;

  // The next due job of one queue, in queue-score order.
  Result<std::optional<Job>> dequeue_one(const std::string& queue,
                                         std::int64_t now,
                                         const std::optional<std::string>& ns,
                                         const TaskFilter& tasks) const;

  // Listings and archive helpers (listings.cc, archive.cc, retention.cc).
  // The documents of `ids` (live or archived), missing ones skipped, with
  // payload and result emptied.
  Result<std::vector<Job>> load_listed(RedisConnection& conn,
                                       const std::vector<std::string>& ids,
                                       bool archived) const;
  // Every live and archived job that passes `filter`, unordered.
  Result<std::vector<Job>> gather_filtered(const JobFilter& filter) const;
  // One ZSCAN page of the expiry index backfill, until it is marked done.
  Status backfill_expiry_page() const;
  // How many archived jobs a retention purge would delete at `at`.
  Result<std::uint64_t> archived_expiry_scan(
      std::optional<std::int64_t> window_cutoff, std::int64_t at) const;
  // Error records that failed before `cutoff` in `scope`: counted, and
  // removed when `write`.
  Result<std::uint64_t> job_errors_sweep(std::int64_t cutoff,
                                         const PurgeScope& scope,
                                         bool write) const;

  // The subscription documents of (topic, name) pairs that exist, in
  // order; one pipeline.
  Result<std::vector<SubEntry>> load_subscriptions(
      RedisConnection& conn,
      const std::vector<std::pair<std::string, std::string>>& pairs) const;
  // ack_message and nack_message: writes `state` over the message's lease
  // (held by `lease_token` when one is given). True when written.
  Result<bool> settle_message(
      const std::string& topic, const std::string& subscription,
      const std::string& message_id, const std::string& state,
      const std::optional<std::string>& lease_token) const;
  // Removes dead letters (document, index entry, dead backlog) in one
  // pipeline; `entries` holds the decoded document of each, when any.
  Status remove_dead_letters(
      RedisConnection& conn,
      const std::vector<std::pair<std::string, std::optional<DeadJobEntry>>>&
          entries) const;

  KeySpace keys_;
  std::shared_ptr<RedisPool> pool_;
  std::shared_ptr<const Clock> clock_;
  // The longest document the server takes (its proto-max-bulk-len).
  const std::uint64_t max_document_bytes_;
  // Filled by dequeue_and_claim_batch, taken by complete_batch.
  mutable StartedJobs started_;
};

}  // namespace tovrin::storage::redis_backend
