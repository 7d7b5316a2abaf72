// SPDX-License-Identifier: Apache-2.0
// The dead-letter, flow-control, settings, lock, periodic, history, worker,
// retention, maintenance and topic operations of the PostgreSQL backend,
// not built yet: each answers a clear storage error and touches nothing.
#include "core/storage/postgres/backend.h"

namespace tovrin::storage::postgres {

namespace {
// Each operation below returns this one error. It is handed back as a plain CoreError, which
// converts to Status as well as to Result<T> for every value type used here, so a single helper
// fits all the signatures. The anonymous namespace keeps the name local to this file.
CoreError not_built() {
  // The message is a fixed text with no argument in it, so ids, keys and payloads given to a call
  // never end up in the error. It also reads the same for each operation: a caller that wants to
  // report which one was refused has to add that itself.
  return CoreError::storage("postgres side operations not built yet");
}
}  // namespace

// The parameter names stand in comments because the body reads none of them, and a named but
// unread parameter draws a warning under -Wunused-parameter. A body that starts to use one needs
// its name uncommented here; the types already have to match the declaration in the class.
Result<std::string> PostgresBackend::retry_dead(const std::string& /*dead_id*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<bool> PostgresBackend::delete_dead(const std::string& /*dead_id*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// The answer is an error and not an empty vector, so "no entries" and "not answered" stay apart. A
// caller must test ok() before it reads the value, and paging values such as a limit of 0 make no
// difference to the result.
Result<std::vector<DeadJobEntry>> PostgresBackend::dead_letters(std::int64_t /*limit*/, std::int64_t /*offset*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<DeadJobEntry>> PostgresBackend::dead_letters_after(std::int64_t /*limit*/, const std::optional<DeadLetterCursor>& /*cursor*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<DeadJobEntry>> PostgresBackend::dead_letters_by_task(const std::string& /*task_name*/, std::int64_t /*limit*/, std::int64_t /*offset*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// The error carries no count, not even 0, so a loop that purges until nothing is left cannot take
// this for a finished purge; it has to handle the error as its own way out.
Result<std::uint64_t> PostgresBackend::purge_dead_by_task(const std::string& /*task_name*/) const {
  return not_built();
}

Result<std::vector<DeadJobEntry>> PostgresBackend::dlq_auto_retry_candidates(std::int64_t /*cutoff*/, std::uint32_t /*max_retries*/, const std::optional<std::string>& /*ns*/, const std::vector<std::string>& /*queues*/, std::int64_t /*limit*/) const {
  return not_built();
}

// Status has no value to inspect, so the error is the only sign that the queue was not paused. A
// caller that drops the Status would carry on as if it had been.
Status PostgresBackend::pause_queue(const std::string& /*queue*/) const {
  return not_built();
}

Status PostgresBackend::resume_queue(const std::string& /*queue*/) const {
  return not_built();
}

Result<std::vector<std::string>> PostgresBackend::list_paused_queues() const {
  return not_built();
}

// Three outcomes fit this type: true, false and an error. Callers need to check for the error
// first, since it says nothing about whether a token was available and must not be counted as a
// refusal.
Result<bool> PostgresBackend::try_acquire_token(const std::string& /*key*/, double /*max_tokens*/, double /*refill_rate*/) const {
  return not_built();
}

// The type has two layers, an outer error and an inner optional. The error fills the outer one, so
// there is no optional to look into, and the result differs from a successful nullopt.
Result<std::optional<CircuitBreakerState>> PostgresBackend::get_circuit_breaker(const std::string& /*task_name*/) const {
  return not_built();
}

Result<std::vector<CircuitBreakerState>> PostgresBackend::list_circuit_breakers() const {
  return not_built();
}

Status PostgresBackend::save_circuit_breaker(const CircuitBreakerState& /*state*/) const {
  return not_built();
}

Result<std::map<std::string, std::string>> PostgresBackend::list_settings() const {
  return not_built();
}

Result<bool> PostgresBackend::delete_setting(std::string_view /*key*/) const {
  return not_built();
}

// An error here means the value was neither compared nor written. That differs from false, which a
// caller of a conditional write would take as the outcome of a comparison.
Result<bool> PostgresBackend::set_setting_if(std::string_view /*key*/, const std::optional<std::string>& /*expected*/, std::string_view /*value*/) const {
  return not_built();
}

// No lock is taken when the error comes back, so the caller owns nothing and has nothing to extend
// or release afterwards.
Result<bool> PostgresBackend::acquire_lock(const std::string& /*lock_name*/, const std::string& /*owner_id*/, std::int64_t /*ttl_ms*/) const {
  return not_built();
}

Result<bool> PostgresBackend::extend_lock(const std::string& /*lock_name*/, const std::string& /*owner_id*/, std::int64_t /*ttl_ms*/) const {
  return not_built();
}

Result<bool> PostgresBackend::release_lock(const std::string& /*lock_name*/, const std::string& /*owner_id*/) const {
  return not_built();
}

Result<std::optional<LockInfo>> PostgresBackend::get_lock_info(const std::string& /*lock_name*/) const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::reap_expired_locks(std::int64_t /*now*/) const {
  return not_built();
}

Status PostgresBackend::register_periodic(const PeriodicEntry& /*entry*/) const {
  return not_built();
}

Result<std::vector<PeriodicEntry>> PostgresBackend::list_periodic() const {
  return not_built();
}

Result<bool> PostgresBackend::delete_periodic(const std::string& /*name*/) const {
  return not_built();
}

Result<bool> PostgresBackend::set_periodic_enabled(const std::string& /*name*/, bool /*enabled*/) const {
  return not_built();
}

Result<std::vector<PeriodicEntry>> PostgresBackend::due_periodic_tasks(std::int64_t /*now*/) const {
  return not_built();
}

Status PostgresBackend::update_periodic_schedule(const std::string& /*name*/, std::int64_t /*last_run*/, std::int64_t /*next_run*/) const {
  return not_built();
}

Status PostgresBackend::record_metric(const std::string& /*task_name*/, const std::string& /*job_id*/, std::int64_t /*wall_time_ns*/, std::int64_t /*memory_bytes*/, bool /*succeeded*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<MetricEntry>> PostgresBackend::get_metrics(const std::optional<std::string>& /*task_name*/, std::int64_t /*since*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Status PostgresBackend::write_task_log(const std::string& /*job_id*/, const std::string& /*task_name*/, const std::string& /*level*/, const std::string& /*message*/, const std::optional<std::string>& /*extra*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<LogEntry>> PostgresBackend::get_task_logs(const std::string& /*job_id*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<LogEntry>> PostgresBackend::query_task_logs(const std::optional<std::string>& /*task_name*/, const std::optional<std::string>& /*level*/, std::int64_t /*since*/, std::int64_t /*limit*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Status PostgresBackend::record_replay(const std::string& /*original_job_id*/, const std::string& /*replay_job_id*/, const std::optional<Bytes>& /*original_result*/, const std::optional<Bytes>& /*replay_result*/, const std::optional<std::string>& /*original_error*/, const std::optional<std::string>& /*replay_error*/) const {
  return not_built();
}

Result<std::vector<ReplayHistoryEntry>> PostgresBackend::get_replay_history(const std::string& /*original_job_id*/) const {
  return not_built();
}

Status PostgresBackend::register_worker(const WorkerRegistration& /*registration*/) const {
  return not_built();
}

// No heartbeat is stored by this call, and it keeps no memory of earlier ones: a periodic caller
// gets the same error on each beat.
Status PostgresBackend::worker_heartbeat(const std::string& /*worker_id*/, const std::optional<std::string>& /*resource_health*/) const {
  return not_built();
}

Status PostgresBackend::set_worker_status(const std::string& /*worker_id*/, WorkerStatus /*status*/) const {
  return not_built();
}

Result<std::vector<WorkerRow>> PostgresBackend::list_workers() const {
  return not_built();
}

Result<std::vector<std::string>> PostgresBackend::list_live_workers(std::int64_t /*cutoff*/) const {
  return not_built();
}

Result<std::vector<std::string>> PostgresBackend::reap_dead_workers() const {
  return not_built();
}

Status PostgresBackend::unregister_worker(const std::string& /*worker_id*/) const {
  return not_built();
}

Result<std::vector<Job>> PostgresBackend::list_archived(std::int64_t /*limit*/, std::int64_t /*offset*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<Job>> PostgresBackend::list_archived_after(std::int64_t /*limit*/, const std::optional<ArchivedCursor>& /*after*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// The error replaces the whole RetentionCounts, so no zeroed counts come back that could be read
// as "nothing to delete".
Result<RetentionCounts> PostgresBackend::dry_run_retention(const RetentionCutoffs& /*cutoffs*/, std::int64_t /*now*/) const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::purge_dead(std::int64_t /*cutoff*/) const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::purge_completed(std::int64_t /*cutoff*/) const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::purge_task_logs(std::int64_t /*cutoff*/) const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::purge_metrics(std::int64_t /*cutoff*/) const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::purge_job_errors(std::int64_t /*cutoff*/) const {
  return not_built();
}

// The cutoff is optional and passed by value; nullopt and a number such as 1000 lead to the same
// error, as the body does not look at it.
Result<std::uint64_t> PostgresBackend::purge_dead_with_ttl(std::optional<std::int64_t> /*cutoff*/) const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::purge_completed_with_ttl(std::optional<std::int64_t> /*cutoff*/) const {
  return not_built();
}

Result<std::vector<JobError>> PostgresBackend::get_job_errors(const std::string& /*job_id*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::vector<Job>> PostgresBackend::list_timed_out_jobs(std::int64_t /*now*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

// No job changes hands or state here. The pairs of job and string are absent altogether on an
// error, so a caller must not go on to act on a recovered list.
Result<std::vector<std::pair<Job, std::string>>> PostgresBackend::recover_orphaned_jobs(const std::vector<std::string>& /*live_owners*/, std::int64_t /*now*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::int64_t> PostgresBackend::count_running_by_task(const std::string& /*task_name*/, const std::optional<std::string>& /*ns*/) const {
  return not_built();
}

Result<std::int64_t> PostgresBackend::count_pending_by_queue(const std::string& /*queue*/) const {
  return not_built();
}

Status PostgresBackend::declare_topic(const std::string& /*name*/, TopicMode /*mode*/, std::optional<std::int64_t> /*retention_ms*/) const {
  return not_built();
}

Result<std::optional<std::pair<std::string, TopicEntry>>> PostgresBackend::get_topic(const std::string& /*name*/) const {
  return not_built();
}

Result<std::vector<std::pair<std::string, TopicEntry>>> PostgresBackend::list_declared_topics() const {
  return not_built();
}

Status PostgresBackend::register_subscription(const SubEntry& /*entry*/) const {
  return not_built();
}

Result<bool> PostgresBackend::set_subscription_active(const std::string& /*topic*/, const std::string& /*subscription*/, bool /*active*/) const {
  return not_built();
}

Result<bool> PostgresBackend::unsubscribe(const std::string& /*topic*/, const std::string& /*subscription*/) const {
  return not_built();
}

Result<std::vector<SubEntry>> PostgresBackend::list_subscriptions() const {
  return not_built();
}

Result<std::vector<SubEntry>> PostgresBackend::list_topic_subscriptions(const std::string& /*topic*/) const {
  return not_built();
}

// The payload is taken by value, so a caller that moves its buffer in has given it up even though
// the call fails: the parameter is destroyed with the call. Anyone who wants to use the bytes
// after the error must pass a copy.
Result<TopicMessage> PostgresBackend::append_topic_message(const std::string& /*topic*/, Bytes /*payload*/, const std::optional<std::string>& /*metadata*/, const std::optional<std::string>& /*notes*/, std::optional<std::int64_t> /*expires_at*/) const {
  return not_built();
}

// The whole TopicPublish is a by-value parameter too and is gone after the error if it was moved
// in. No jobs are created, so there is nothing to undo on the caller's side.
Result<std::vector<Job>> PostgresBackend::publish_to_topic(TopicPublish /*publish*/) const {
  return not_built();
}

Result<std::vector<TopicMessage>> PostgresBackend::read_topic_messages(const std::string& /*topic*/, const std::string& /*subscription*/, std::int64_t /*limit*/) const {
  return not_built();
}

Result<bool> PostgresBackend::ack_topic_cursor(const std::string& /*topic*/, const std::string& /*subscription*/, const std::string& /*cursor*/) const {
  return not_built();
}

// No message is leased when this fails, so the caller has no message to ack or nack and no
// visibility time to wait out.
Result<std::vector<TopicMessage>> PostgresBackend::lease_topic_messages(const std::string& /*topic*/, const std::string& /*subscription*/, std::int64_t /*limit*/, std::int64_t /*visibility_ms*/, std::int64_t /*now*/) const {
  return not_built();
}

Result<bool> PostgresBackend::ack_message(const std::string& /*topic*/, const std::string& /*subscription*/, const std::string& /*message_id*/) const {
  return not_built();
}

Result<bool> PostgresBackend::nack_message(const std::string& /*topic*/, const std::string& /*subscription*/, const std::string& /*message_id*/) const {
  return not_built();
}

Result<std::vector<TopicLogStat>> PostgresBackend::topic_log_stats() const {
  return not_built();
}

Result<std::vector<TopicBacklogStat>> PostgresBackend::topic_backlog_stats() const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::purge_topic_messages(std::int64_t /*now*/, std::int64_t /*limit*/) const {
  return not_built();
}

// An empty list of live workers gets the same error as a full one; no subscription is removed in
// either case.
Result<std::uint64_t> PostgresBackend::reap_ephemeral_subscriptions(const std::vector<std::string>& /*live_worker_ids*/) const {
  return not_built();
}

}  // namespace tovrin::storage::postgres
