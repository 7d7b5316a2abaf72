// SPDX-License-Identifier: Apache-2.0
// The dead-letter, flow-control, settings, lock, periodic, history, worker,
// retention, maintenance and topic operations of the Redis backend, not
// built yet: each answers a clear error and touches nothing.
#include "core/storage/redis_backend/backend.h"

namespace tovrin::storage::redis_backend {

namespace {
// Builds a new error on each call. One helper serves every method below because CoreError converts
// to Status and to each Result<T> used here. No connection is taken first, so a method answers the
// same whether or not the server can be reached.
CoreError not_built() {
  return CoreError::redis("redis side operations not built yet");
}
}  // namespace

// The parameter names stay as comments: the signature remains readable and the compiler sees no
// unused parameters. Since no argument is read, an unknown id and a foreign namespace get the same
// answer as a valid one.
Result<std::string> RedisBackend::retry_dead(const std::string& /*dead_id*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// The error is distinct from a false value, so a caller must look at the Result before its bool
// and cannot take this for an entry that was absent.
Result<bool> RedisBackend::delete_dead(const std::string& /*dead_id*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// Limit and offset are not examined, so zero, negative and oversized values all end in the error
// rather than in an empty page.
Result<std::vector<DeadJobEntry>> RedisBackend::dead_letters(std::int64_t /*limit*/, std::int64_t /*offset*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// A first call without a cursor and a later one with a cursor answer alike, so a paging loop stops
// at its first call.
Result<std::vector<DeadJobEntry>> RedisBackend::dead_letters_after(std::int64_t /*limit*/, const std::optional<DeadLetterCursor>& /*cursor*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<DeadJobEntry>> RedisBackend::dead_letters_by_task(const std::string& /*task_name*/, std::int64_t /*limit*/, std::int64_t /*offset*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// An error, not a count of 0: zero would tell the caller that the purge ran and matched nothing.
Result<std::uint64_t> RedisBackend::purge_dead_by_task(const std::string& /*task_name*/) const {
  return not_built();
}

// An empty queue list gets no special meaning here; it ends in the same error as a filled one.
Result<std::vector<DeadJobEntry>> RedisBackend::dlq_auto_retry_candidates(std::int64_t /*cutoff*/, std::uint32_t /*max_retries*/, const std::optional<std::string>& /*ns*/, const std::vector<std::string>& /*queues*/, std::int64_t /*limit*/) const {
  return not_built();
}

// Status carries no value, so the error is the only sign a caller gets that the queue's state did
// not change.
Status RedisBackend::pause_queue(const std::string& /*queue*/) const {
  return not_built();
}

Status RedisBackend::resume_queue(const std::string& /*queue*/) const {
  return not_built();
}

// An empty list would claim that no queue is paused; the error leaves that question open.
Result<std::vector<std::string>> RedisBackend::list_paused_queues() const {
  return not_built();
}

// Neither grants nor denies a token: the error is a third outcome beside true and false, and the
// caller has to choose how to treat it.
Result<bool> RedisBackend::try_acquire_token(const std::string& /*key*/, double /*max_tokens*/, double /*refill_rate*/) const {
  return not_built();
}

// The type can tell a failed read from a missing breaker (an empty optional); this is the failed
// read, so it must not be taken as a task without a breaker.
Result<std::optional<CircuitBreakerState>> RedisBackend::get_circuit_breaker(const std::string& /*task_name*/) const {
  return not_built();
}

Result<std::vector<CircuitBreakerState>> RedisBackend::list_circuit_breakers() const {
  return not_built();
}

// The state is taken by reference and neither copied nor kept, so the caller still holds the only
// copy after the error.
Status RedisBackend::save_circuit_breaker(const CircuitBreakerState& /*state*/) const {
  return not_built();
}

Result<std::map<std::string, std::string>> RedisBackend::list_settings() const {
  return not_built();
}

// The view is not stored, so the caller's buffer need not outlive the call.
Result<bool> RedisBackend::delete_setting(std::string_view /*key*/) const {
  return not_built();
}

// Nothing is compared with the expected value, so the error says nothing about whether it matched;
// false would read as a mismatch.
Result<bool> RedisBackend::set_setting_if(std::string_view /*key*/, const std::optional<std::string>& /*expected*/, std::string_view /*value*/) const {
  return not_built();
}

// After this error the caller holds no lock. It is not the same as false, which would suggest that
// the lock was refused to this owner.
Result<bool> RedisBackend::acquire_lock(const std::string& /*lock_name*/, const std::string& /*owner_id*/, std::int64_t /*ttl_ms*/) const {
  return not_built();
}

// The ttl is not applied, so a caller must not count on more time than it had before the call.
Result<bool> RedisBackend::extend_lock(const std::string& /*lock_name*/, const std::string& /*owner_id*/, std::int64_t /*ttl_ms*/) const {
  return not_built();
}

Result<bool> RedisBackend::release_lock(const std::string& /*lock_name*/, const std::string& /*owner_id*/) const {
  return not_built();
}

// An empty optional would say that nobody holds the lock; the error makes no such statement.
Result<std::optional<LockInfo>> RedisBackend::get_lock_info(const std::string& /*lock_name*/) const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::reap_expired_locks(std::int64_t /*now*/) const {
  return not_built();
}

Status RedisBackend::register_periodic(const PeriodicEntry& /*entry*/) const {
  return not_built();
}

Result<std::vector<PeriodicEntry>> RedisBackend::list_periodic() const {
  return not_built();
}

Result<bool> RedisBackend::delete_periodic(const std::string& /*name*/) const {
  return not_built();
}

Result<bool> RedisBackend::set_periodic_enabled(const std::string& /*name*/, bool /*enabled*/) const {
  return not_built();
}

// An error instead of an empty list keeps a scheduler from concluding that nothing is due at the
// given time.
Result<std::vector<PeriodicEntry>> RedisBackend::due_periodic_tasks(std::int64_t /*now*/) const {
  return not_built();
}

Status RedisBackend::update_periodic_schedule(const std::string& /*name*/, std::int64_t /*last_run*/, std::int64_t /*next_run*/) const {
  return not_built();
}

// No sample is buffered for later, so a caller that drops the Status also drops the measurement.
Status RedisBackend::record_metric(const std::string& /*task_name*/, const std::string& /*job_id*/, std::int64_t /*wall_time_ns*/, std::int64_t /*memory_bytes*/, bool /*succeeded*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<MetricEntry>> RedisBackend::get_metrics(const std::optional<std::string>& /*task_name*/, std::int64_t /*since*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// The message is not queued or written elsewhere; the returned Status is the only trace of the
// call.
Status RedisBackend::write_task_log(const std::string& /*job_id*/, const std::string& /*task_name*/, const std::string& /*level*/, const std::string& /*message*/, const std::optional<std::string>& /*extra*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<LogEntry>> RedisBackend::get_task_logs(const std::string& /*job_id*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<LogEntry>> RedisBackend::query_task_logs(const std::optional<std::string>& /*task_name*/, const std::optional<std::string>& /*level*/, std::int64_t /*since*/, std::int64_t /*limit*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Status RedisBackend::record_replay(const std::string& /*original_job_id*/, const std::string& /*replay_job_id*/, const std::optional<Bytes>& /*original_result*/, const std::optional<Bytes>& /*replay_result*/, const std::optional<std::string>& /*original_error*/, const std::optional<std::string>& /*replay_error*/) const {
  return not_built();
}

Result<std::vector<ReplayHistoryEntry>> RedisBackend::get_replay_history(const std::string& /*original_job_id*/) const {
  return not_built();
}

Status RedisBackend::register_worker(const WorkerRegistration& /*registration*/) const {
  return not_built();
}

Status RedisBackend::worker_heartbeat(const std::string& /*worker_id*/, const std::optional<std::string>& /*resource_health*/) const {
  return not_built();
}

Status RedisBackend::set_worker_status(const std::string& /*worker_id*/, WorkerStatus /*status*/) const {
  return not_built();
}

Result<std::vector<WorkerRow>> RedisBackend::list_workers() const {
  return not_built();
}

// An empty list would mean that no worker is alive, and code that acts on dead owners could draw
// the wrong conclusion from it.
Result<std::vector<std::string>> RedisBackend::list_live_workers(std::int64_t /*cutoff*/) const {
  return not_built();
}

Result<std::vector<std::string>> RedisBackend::reap_dead_workers() const {
  return not_built();
}

Status RedisBackend::unregister_worker(const std::string& /*worker_id*/) const {
  return not_built();
}

Result<std::vector<Job>> RedisBackend::list_archived(std::int64_t /*limit*/, std::int64_t /*offset*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<Job>> RedisBackend::list_archived_after(std::int64_t /*limit*/, const std::optional<ArchivedCursor>& /*after*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// Returns the error in place of a RetentionCounts full of zeros, which would read as nothing to
// remove.
Result<RetentionCounts> RedisBackend::dry_run_retention(const RetentionCutoffs& /*cutoffs*/, std::int64_t /*now*/) const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::purge_dead(std::int64_t /*cutoff*/) const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::purge_completed(std::int64_t /*cutoff*/) const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::purge_task_logs(std::int64_t /*cutoff*/) const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::purge_metrics(std::int64_t /*cutoff*/) const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::purge_job_errors(std::int64_t /*cutoff*/) const {
  return not_built();
}

// A missing cutoff and a given one take the same path, since the optional is never opened.
Result<std::uint64_t> RedisBackend::purge_dead_with_ttl(std::optional<std::int64_t> /*cutoff*/) const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::purge_completed_with_ttl(std::optional<std::int64_t> /*cutoff*/) const {
  return not_built();
}

Result<std::vector<JobError>> RedisBackend::get_job_errors(const std::string& /*job_id*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<Job>> RedisBackend::list_timed_out_jobs(std::int64_t /*now*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// An empty owner list is not read as every job being orphaned: no job is touched whatever the list
// holds.
Result<std::vector<std::pair<Job, std::string>>> RedisBackend::recover_orphaned_jobs(const std::vector<std::string>& /*live_owners*/, std::int64_t /*now*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// The error must not be folded into 0, which would tell a concurrency check that the task has free
// room.
Result<std::int64_t> RedisBackend::count_running_by_task(const std::string& /*task_name*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::int64_t> RedisBackend::count_pending_by_queue(const std::string& /*queue*/) const {
  return not_built();
}

Status RedisBackend::declare_topic(const std::string& /*name*/, TopicMode /*mode*/, std::optional<std::int64_t> /*retention_ms*/) const {
  return not_built();
}

Result<std::optional<std::pair<std::string, TopicEntry>>> RedisBackend::get_topic(const std::string& /*name*/) const {
  return not_built();
}

Result<std::vector<std::pair<std::string, TopicEntry>>> RedisBackend::list_declared_topics() const {
  return not_built();
}

Status RedisBackend::register_subscription(const SubEntry& /*entry*/) const {
  return not_built();
}

Result<bool> RedisBackend::set_subscription_active(const std::string& /*topic*/, const std::string& /*subscription*/, bool /*active*/) const {
  return not_built();
}

Result<bool> RedisBackend::unsubscribe(const std::string& /*topic*/, const std::string& /*subscription*/) const {
  return not_built();
}

Result<std::vector<SubEntry>> RedisBackend::list_subscriptions() const {
  return not_built();
}

Result<std::vector<SubEntry>> RedisBackend::list_topic_subscriptions(const std::string& /*topic*/) const {
  return not_built();
}

// The payload comes by value, so bytes moved into the call are destroyed when it returns; a caller
// that wants to try again has to keep its own copy.
Result<TopicMessage> RedisBackend::append_topic_message(const std::string& /*topic*/, Bytes /*payload*/, const std::optional<std::string>& /*metadata*/, const std::optional<std::string>& /*notes*/, std::optional<std::int64_t> /*expires_at*/) const {
  return not_built();
}

// The whole publish is taken by value too, and ends with the call if it was moved in.
Result<std::vector<Job>> RedisBackend::publish_to_topic(TopicPublish /*publish*/) const {
  return not_built();
}

Result<std::vector<TopicMessage>> RedisBackend::read_topic_messages(const std::string& /*topic*/, const std::string& /*subscription*/, std::int64_t /*limit*/) const {
  return not_built();
}

Result<bool> RedisBackend::ack_topic_cursor(const std::string& /*topic*/, const std::string& /*subscription*/, const std::string& /*cursor*/) const {
  return not_built();
}

// No message is leased, so there is nothing to ack or nack after this error.
Result<std::vector<TopicMessage>> RedisBackend::lease_topic_messages(const std::string& /*topic*/, const std::string& /*subscription*/, std::int64_t /*limit*/, std::int64_t /*visibility_ms*/, std::int64_t /*now*/) const {
  return not_built();
}

Result<bool> RedisBackend::ack_message(const std::string& /*topic*/, const std::string& /*subscription*/, const std::string& /*message_id*/) const {
  return not_built();
}

Result<bool> RedisBackend::nack_message(const std::string& /*topic*/, const std::string& /*subscription*/, const std::string& /*message_id*/) const {
  return not_built();
}

Result<std::vector<TopicLogStat>> RedisBackend::topic_log_stats() const {
  return not_built();
}

Result<std::vector<TopicBacklogStat>> RedisBackend::topic_backlog_stats() const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::purge_topic_messages(std::int64_t /*now*/, std::int64_t /*limit*/) const {
  return not_built();
}

// An empty id list removes no subscriptions, just as a filled one does.
Result<std::uint64_t> RedisBackend::reap_ephemeral_subscriptions(const std::vector<std::string>& /*live_worker_ids*/) const {
  return not_built();
}

}  // namespace tovrin::storage::redis_backend
