// SPDX-License-Identifier: Apache-2.0
// PostgresBackend: the PostgreSQL implementation of the storage operation
// set. It holds the queue's schema name and a shared pool of libpq
// connections; copies share the pool. Every operation takes one connection
// through connection(), which points its search path at the schema.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/options/debounce.h"
#include "core/result.h"
#include "core/storage/job_outcomes.h"
#include "core/storage/side_records.h"
#include "core/storage/step_store.h"
#include "core/storage/connection_pool.h"
#include "core/storage/migration_report.h"
#include "core/storage/postgres/connection.h"
#include "core/storage/sql_common/migration.h"

namespace tovrin::storage::postgres {

using PgPool = ConnectionPool<PgConnection>;
using PgLease = PgPool::Lease;

// Declares the PostgreSQL backend as a light handle: a schema name plus a shared pool, with the
// lasting data kept in the database. A new backend comes from open(), since the constructor is
// private, and copies work on the same pool. Database work goes through connection(), whose lease
// must end before the pool can lend that connection again, so code that nests operations needs
// more than one connection or must end the outer lease first. The class has no base, so the
// compiler does not check its signatures against those of JobStore; a change there must be
// repeated here by hand.
class PostgresBackend {
 public:
  // open() takes its size as an argument and does not fall back on this constant; a size of 0 is
  // refused, not replaced by 10.
  static constexpr std::uint32_t kDefaultPoolSize = 10;

  // Checks the schema name (before connecting), builds a pool of at most
  // `pool_size` connections and waits up to 10 s for the first one; with
  // `auto_migrate` runs the migrations (report discarded). The URL is handed
  // to libpq unchanged and appears in no error text.
  static Result<PostgresBackend> open(const std::string& db_url,
                                      std::uint32_t pool_size,
                                      const std::string& schema,
                                      bool auto_migrate);

  // A pooled connection whose search path names the schema. A connection
  // found dead at checkout is closed and another taken.
  Result<PgLease> connection() const;

  // True when the schema holds the bookkeeping table. Creates nothing.
  Result<bool> is_migrated() const;
  // Creates the schema, applies the pending core migrations under the
  // migration lock, then archives finished jobs.
  Result<MigrationReport> run_migrations() const;
  // See SqliteBackend::archive_old_jobs.
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) const;

  // Gives three answers: an error, a success without a value for a missing key, and the stored
  // text. The text is returned as an owned string, but the key is a view and must stay alive until
  // the call returns.
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  // Creates the key or overwrites it, whatever it held before, and renews its update time. Both
  // views must outlive the call.
  Status set_setting(std::string_view key, std::string_view value) const;

  // Applies one migration in one transaction on the runner's connection;
  // tolerances are not consulted.
  static Status apply_migration(PgConnection& conn,
                                const migrations::Migration& migration,
                                std::string_view table);


  // Job operations, not built for this backend yet: each answers a clear
  // error.
  Result<Job> enqueue(NewJob request) const;
  // The requests are taken by value, so a caller that is done with them can move the vector in and
  // spare a copy of the payloads.
  Result<std::vector<Job>> enqueue_batch(std::vector<NewJob> requests) const;
  // The flag has the sense given at JobStore::enqueue_unique: {job, true} carries a live job that
  // already held the key, {job, false} a new one.
  Result<std::pair<Job, bool>> enqueue_unique(NewJob request) const;
  // The pairs carry the same flag as enqueue_unique, one for each job, so a batch can mix new and
  // existing jobs.
  Result<std::vector<std::pair<Job, bool>>> enqueue_unique_batch(std::vector<NewJob> requests) const;
  Result<Job> enqueue_debounced(NewJob request, const DebounceOptions& options) const;
  // Two layers need testing: first the Result for an error, then the optional for a job. Under the
  // JobStore contract, a job in another namespace than the one given reads as absent.
  Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& ns) const;
  Result<std::vector<Job>> list_jobs_filtered(const JobFilter& filter, std::int64_t limit, std::int64_t offset) const;
  // The position is a cursor here, where list_jobs_filtered takes a number of rows to skip.
  Result<std::vector<Job>> list_jobs_filtered_after(const JobFilter& filter, std::int64_t limit, const std::optional<JobCursor>& cursor) const;
  // Under the JobStore contract live and archived rows are added, so 3 completed live rows and 2
  // archived ones read as 5.
  Result<QueueStats> stats(const std::optional<std::string>& ns) const;
  Result<QueueStats> stats_by_queue(const std::string& queue, const std::optional<std::string>& ns) const;
  // The map is ordered by queue name, so walking it gives a stable order.
  Result<std::map<std::string, QueueStats>> stats_all_queues(const std::optional<std::string>& ns) const;
  Result<bool> is_cancel_requested(const std::string& id, const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> get_dependents(const std::string& id, const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> get_dependencies(const std::string& id, const std::optional<std::string>& ns) const;
  Result<std::optional<Job>> dequeue(const std::vector<std::string>& queues, std::int64_t now, const std::optional<std::string>& ns, const LifoQueues& lifo_queues) const;
  // The limit is unsigned here but signed in the listings; a caller's -1 would convert to
  // 18446744073709551615 instead of staying negative.
  Result<std::vector<Job>> dequeue_batch(const std::vector<std::string>& queues, std::int64_t now, const std::optional<std::string>& ns, std::uint64_t limit, const LifoQueues& lifo_queues) const;
  Result<std::optional<std::int64_t>> claim_execution(const std::string& job_id, const std::string& owner) const;
  // The elements carry no job id, so a caller can match them to job_ids by position alone.
  Result<std::vector<std::optional<std::int64_t>>> claim_executions(const std::vector<std::string>& job_ids, const std::string& owner) const;
  Result<std::optional<std::int64_t>> reclaim_execution(const std::string& job_id, const std::string& from_owner, const std::string& to_owner) const;
  Status clear_execution_claim(const std::string& job_id, const std::optional<std::string>& ns) const;
  Result<std::uint64_t> purge_execution_claims(std::int64_t cutoff) const;
  // Takes the parts of a ClaimFence one by one, in the order of its fields. An epoch of 0 is a
  // value and differs from an absent epoch, which stands for an attempt dispatched without one.
  Result<bool> verify_execution_claim(const std::string& job_id, const std::string& owner, std::int32_t attempt, std::optional<std::int64_t> epoch, const std::optional<std::string>& ns) const;
  Result<std::vector<StepRecord>> load_steps(const std::string& job_id, const std::optional<std::string>& ns) const;
  Result<bool> commit_step(const StepToCommit& step, const std::string& owner, std::int32_t attempt, std::optional<std::int64_t> epoch, const StepLimits& limits, const std::optional<std::string>& ns) const;
  // A plain integer converts silently to the optional epoch, so the compiler does not notice an
  // epoch and a wake_at passed in the wrong order.
  Result<SleepOutcome> commit_sleep(const StepToCommit& step, const std::string& owner, std::int32_t attempt, std::optional<std::int64_t> epoch, std::int64_t wake_at, const StepLimits& limits, const std::optional<std::string>& ns) const;
  // An absent result and an empty one are different arguments. With a fence given, the ClaimFence
  // rule applies: the job changes only while it is Running at that attempt under that claim.
  Status complete_job(const std::string& id, std::optional<Bytes> result, const std::optional<std::string>& ns, const std::optional<ClaimFence>& fence) const;
  // There is no fence parameter because each CompletedJob carries its own, while the one namespace
  // covers the whole batch.
  Status complete_batch(const std::vector<CompletedJob>& jobs, const std::optional<std::string>& ns) const;
  Status retry_job(const std::string& id, std::int64_t due_at, const std::optional<std::string>& ns, const std::optional<ClaimFence>& fence) const;
  // Unlike retry_job, this takes no fence, so a caller cannot tie the write to one attempt.
  Status reschedule_job(const std::string& id, std::int64_t due_at, const std::optional<std::string>& ns) const;
  // Takes neither a namespace nor a fence; the id alone selects the job.
  Result<bool> requeue_job(const std::string& id, std::int64_t now) const;
  Status record_error(const std::string& id, std::int32_t attempt, const std::string& error, const std::optional<std::string>& ns) const;
  Status update_progress(const std::string& id, std::uint32_t progress, const std::optional<std::string>& ns) const;
  // Under the JobStore contract, false means that the job was not Pending in the namespace, which
  // is an answer and not an error.
  Result<bool> cancel_job(const std::string& id, const std::optional<std::string>& ns) const;
  // Returns a bare Status, so a caller learns whether the call succeeded but not how many jobs it
  // touched.
  Status cancel_cascade(const std::string& root_id, const std::string& reason, const std::optional<std::string>& ns) const;
  Status mark_cancelled(const std::string& id, const std::optional<std::string>& ns, const std::optional<ClaimFence>& fence) const;
  Result<bool> request_cancel(const std::string& id, const std::optional<std::string>& ns) const;
  Result<std::uint64_t> expire_pending_jobs(std::int64_t now) const;
  Result<std::uint64_t> revoke_task(const std::string& task_name) const;
  Result<std::uint64_t> purge_queue(const std::string& queue) const;
  // Takes the caller's copy of the job, which may be older than the stored row; the fence is what
  // binds the write to one attempt.
  Status move_to_dlq(const Job& job, const std::string& error, const std::optional<std::string>& metadata, bool shed, const std::optional<ClaimFence>& fence) const;

  // Dead letters, flow control, settings, locks, periodic tasks, history,
  // workers, retention, maintenance and topics; stubs here until built.
  Result<std::string> retry_dead(const std::string& dead_id, const std::optional<std::string>& ns) const;
  Result<bool> delete_dead(const std::string& dead_id, const std::optional<std::string>& ns) const;
  Result<std::vector<DeadJobEntry>> dead_letters(std::int64_t limit, std::int64_t offset, const std::optional<std::string>& ns) const;
  // Pages by cursor, where dead_letters pages by offset; the two positions have different types
  // and cannot be mixed up.
  Result<std::vector<DeadJobEntry>> dead_letters_after(std::int64_t limit, const std::optional<DeadLetterCursor>& cursor, const std::optional<std::string>& ns) const;
  Result<std::vector<DeadJobEntry>> dead_letters_by_task(const std::string& task_name, std::int64_t limit, std::int64_t offset, const std::optional<std::string>& ns) const;
  Result<std::uint64_t> purge_dead_by_task(const std::string& task_name) const;
  Result<std::vector<DeadJobEntry>> dlq_auto_retry_candidates(std::int64_t cutoff, std::uint32_t max_retries, const std::optional<std::string>& ns, const std::vector<std::string>& queues, std::int64_t limit) const;
  Status pause_queue(const std::string& queue) const;
  Status resume_queue(const std::string& queue) const;
  Result<std::vector<std::string>> list_paused_queues() const;
  // Both numbers are doubles, so swapping them compiles; the first is max_tokens, the second
  // refill_rate.
  Result<bool> try_acquire_token(const std::string& key, double max_tokens, double refill_rate) const;
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(const std::string& task_name) const;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers() const;
  Status save_circuit_breaker(const CircuitBreakerState& state) const;
  Result<std::map<std::string, std::string>> list_settings() const;
  Result<bool> delete_setting(std::string_view key) const;
  // An absent `expected` and an empty string are different arguments, so a caller must not turn
  // one into the other.
  Result<bool> set_setting_if(std::string_view key, const std::optional<std::string>& expected, std::string_view value) const;
  Result<bool> acquire_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms) const;
  Result<bool> extend_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms) const;
  // Name and owner are both strings, in the same order as in acquire_lock and extend_lock; the
  // compiler does not catch a swap.
  Result<bool> release_lock(const std::string& lock_name, const std::string& owner_id) const;
  Result<std::optional<LockInfo>> get_lock_info(const std::string& lock_name) const;
  Result<std::uint64_t> reap_expired_locks(std::int64_t now) const;
  Status register_periodic(const PeriodicEntry& entry) const;
  Result<std::vector<PeriodicEntry>> list_periodic() const;
  Result<bool> delete_periodic(const std::string& name) const;
  Result<bool> set_periodic_enabled(const std::string& name, bool enabled) const;
  Result<std::vector<PeriodicEntry>> due_periodic_tasks(std::int64_t now) const;
  // Both times have the same type, so their order matters: last_run comes before next_run.
  Status update_periodic_schedule(const std::string& name, std::int64_t last_run, std::int64_t next_run) const;
  Status record_metric(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns) const;
  Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name, std::int64_t since, const std::optional<std::string>& ns) const;
  Status write_task_log(const std::string& job_id, const std::string& task_name, const std::string& level, const std::string& message, const std::optional<std::string>& extra, const std::optional<std::string>& ns) const;
  Result<std::vector<LogEntry>> get_task_logs(const std::string& job_id, const std::optional<std::string>& ns) const;
  Result<std::vector<LogEntry>> query_task_logs(const std::optional<std::string>& task_name, const std::optional<std::string>& level, std::int64_t since, std::int64_t limit, const std::optional<std::string>& ns) const;
  // The arguments run in pairs of one type, the original before the replay; a swapped pair would
  // still compile.
  Status record_replay(const std::string& original_job_id, const std::string& replay_job_id, const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result, const std::optional<std::string>& original_error, const std::optional<std::string>& replay_error) const;
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(const std::string& original_job_id) const;
  Status register_worker(const WorkerRegistration& registration) const;
  Status worker_heartbeat(const std::string& worker_id, const std::optional<std::string>& resource_health) const;
  Status set_worker_status(const std::string& worker_id, WorkerStatus status) const;
  Result<std::vector<WorkerRow>> list_workers() const;
  Result<std::vector<std::string>> list_live_workers(std::int64_t cutoff) const;
  Result<std::vector<std::string>> reap_dead_workers() const;
  Status unregister_worker(const std::string& worker_id) const;
  Result<std::vector<Job>> list_archived(std::int64_t limit, std::int64_t offset, const std::optional<std::string>& ns) const;
  Result<std::vector<Job>> list_archived_after(std::int64_t limit, const std::optional<ArchivedCursor>& after, const std::optional<std::string>& ns) const;
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs, std::int64_t now) const;
  Result<std::uint64_t> purge_dead(std::int64_t cutoff) const;
  Result<std::uint64_t> purge_completed(std::int64_t cutoff) const;
  Result<std::uint64_t> purge_task_logs(std::int64_t cutoff) const;
  Result<std::uint64_t> purge_metrics(std::int64_t cutoff) const;
  Result<std::uint64_t> purge_job_errors(std::int64_t cutoff) const;
  // The cutoff may be absent here, while purge_dead cannot be called without one.
  Result<std::uint64_t> purge_dead_with_ttl(std::optional<std::int64_t> cutoff) const;
  // Differs from purge_completed in the same way: the cutoff is optional.
  Result<std::uint64_t> purge_completed_with_ttl(std::optional<std::int64_t> cutoff) const;
  Result<std::vector<JobError>> get_job_errors(const std::string& job_id, const std::optional<std::string>& ns) const;
  Result<std::vector<Job>> list_timed_out_jobs(std::int64_t now, const std::optional<std::string>& ns) const;
  Result<std::vector<std::pair<Job, std::string>>> recover_orphaned_jobs(const std::vector<std::string>& live_owners, std::int64_t now, const std::optional<std::string>& ns) const;
  Result<std::int64_t> count_running_by_task(const std::string& task_name, const std::optional<std::string>& ns) const;
  Result<std::int64_t> count_pending_by_queue(const std::string& queue) const;
  Status declare_topic(const std::string& name, TopicMode mode, std::optional<std::int64_t> retention_ms) const;
  Result<std::optional<std::pair<std::string, TopicEntry>>> get_topic(const std::string& name) const;
  Result<std::vector<std::pair<std::string, TopicEntry>>> list_declared_topics() const;
  Status register_subscription(const SubEntry& entry) const;
  Result<bool> set_subscription_active(const std::string& topic, const std::string& subscription, bool active) const;
  Result<bool> unsubscribe(const std::string& topic, const std::string& subscription) const;
  Result<std::vector<SubEntry>> list_subscriptions() const;
  Result<std::vector<SubEntry>> list_topic_subscriptions(const std::string& topic) const;
  // The payload is taken by value and can be moved in; the metadata, the notes and the expiry may
  // each be absent.
  Result<TopicMessage> append_topic_message(const std::string& topic, Bytes payload, const std::optional<std::string>& metadata, const std::optional<std::string>& notes, std::optional<std::int64_t> expires_at) const;
  Result<std::vector<Job>> publish_to_topic(TopicPublish publish) const;
  Result<std::vector<TopicMessage>> read_topic_messages(const std::string& topic, const std::string& subscription, std::int64_t limit) const;
  Result<bool> ack_topic_cursor(const std::string& topic, const std::string& subscription, const std::string& cursor) const;
  // Three integers of one type follow each other, so keep their order: limit, visibility_ms, now.
  Result<std::vector<TopicMessage>> lease_topic_messages(const std::string& topic, const std::string& subscription, std::int64_t limit, std::int64_t visibility_ms, std::int64_t now) const;
  Result<bool> ack_message(const std::string& topic, const std::string& subscription, const std::string& message_id) const;
  Result<bool> nack_message(const std::string& topic, const std::string& subscription, const std::string& message_id) const;
  Result<std::vector<TopicLogStat>> topic_log_stats() const;
  Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const;
  Result<std::uint64_t> purge_topic_messages(std::int64_t now, std::int64_t limit) const;
  Result<std::uint64_t> reap_ephemeral_subscriptions(const std::vector<std::string>& live_worker_ids) const;
  // End of the dead-letter ... topics block.

  const std::string& schema() const { return schema_; }
  // Gives direct access to the pool. A connection checked out this way has not had its search path
  // set by connection(), so unqualified table names may resolve to another schema. Copying the
  // pointer keeps the pool alive after this backend is gone.
  const std::shared_ptr<PgPool>& pool() const { return pool_; }

 private:
  // Private so that a backend is built through open(), which has checked the schema name by then;
  // nothing is checked again here.
  PostgresBackend(std::string schema, std::shared_ptr<PgPool> pool)
      : schema_(std::move(schema)), pool_(std::move(pool)) {}

  // Held unquoted; connection() and run_migrations() quote it where they put it into SQL.
  std::string schema_;
  // Shared by all copies of the backend. Moving from a backend leaves this pointer null, and
  // connection() dereferences it, so a moved-from backend must not be used.
  std::shared_ptr<PgPool> pool_;
};

}  // namespace tovrin::storage::postgres
