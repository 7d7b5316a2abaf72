// SPDX-License-Identifier: Apache-2.0
// Dispatch of the storage value's dead-letter, flow-control, settings, lock,
// periodic, history, worker, retention, maintenance and topic operations:
// each matches on the backend and forwards to the operation of the same
// name; acquire_or_extend_lock is composed here from extend and acquire.
#include "core/storage/storage.h"

namespace tovrin::storage {

// Forwards storage operations to whichever backend the handle holds. std::visit picks the held
// alternative of backend_, calls the method of the same name on it and hands its Result or Status
// back; nothing is checked, retried or logged on the way. The lambdas are generic, so each
// alternative must offer the methods used here with fitting parameters and one common return type,
// or the code does not compile. They capture by reference, which holds because visit runs them
// before it returns. The lock helper is the exception, as it chains two of the forwards.
Result<bool> Storage::acquire_or_extend_lock(const std::string& lock_name,
                                             const std::string& owner_id,
                                             std::int64_t ttl_ms) const {
  // Extending first lets a holder renew with one backend call. An error ends the function here, so
  // acquire_lock is tried only after extend_lock has answered false.
  TOVRIN_ASSIGN_OR_RETURN(bool extended,
                          extend_lock(lock_name, owner_id, ttl_ms));
  if (extended) return true;
  // This is a second backend call, so the lock can change hands after the failed extend; the
  // answer of acquire_lock is the one that counts.
  return acquire_lock(lock_name, owner_id, ttl_ms);
}

// `ns` is handed on as given, here and in the other calls that take one: an absent namespace stays
// distinct from an empty string.
Result<std::string> Storage::retry_dead(const std::string& dead_id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.retry_dead(dead_id, ns); }, backend_);
}

// False is an answer and not an error, so a caller has to look at the Result's state before its
// bool, as with the other Result<bool> calls here.
Result<bool> Storage::delete_dead(const std::string& dead_id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.delete_dead(dead_id, ns); }, backend_);
}

// limit and offset share a type, so swapping them in the forward would still compile: 50 entries
// from position 100 on are (50, 100), not (100, 50).
Result<std::vector<DeadJobEntry>> Storage::dead_letters(std::int64_t limit, std::int64_t offset, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.dead_letters(limit, offset, ns); }, backend_);
}

// Pages by cursor in place of an offset. An absent cursor is passed through and not replaced by a
// default here.
Result<std::vector<DeadJobEntry>> Storage::dead_letters_after(std::int64_t limit, const std::optional<DeadLetterCursor>& cursor, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.dead_letters_after(limit, cursor, ns); }, backend_);
}

Result<std::vector<DeadJobEntry>> Storage::dead_letters_by_task(const std::string& task_name, std::int64_t limit, std::int64_t offset, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.dead_letters_by_task(task_name, limit, offset, ns); }, backend_);
}

// Takes no namespace, unlike dead_letters_by_task, so a caller cannot narrow the purge to the
// entries such a listing showed for one namespace.
Result<std::uint64_t> Storage::purge_dead_by_task(const std::string& task_name) const {
  return std::visit([&](const auto& b) { return b.purge_dead_by_task(task_name); }, backend_);
}

// An empty `queues` reaches the backend as an empty list; what that selects is decided there and
// not here.
Result<std::vector<DeadJobEntry>> Storage::dlq_auto_retry_candidates(std::int64_t cutoff, std::uint32_t max_retries, const std::optional<std::string>& ns, const std::vector<std::string>& queues, std::int64_t limit) const {
  return std::visit([&](const auto& b) { return b.dlq_auto_retry_candidates(cutoff, max_retries, ns, queues, limit); }, backend_);
}

Status Storage::pause_queue(const std::string& queue) const {
  return std::visit([&](const auto& b) { return b.pause_queue(queue); }, backend_);
}

Status Storage::resume_queue(const std::string& queue) const {
  return std::visit([&](const auto& b) { return b.resume_queue(queue); }, backend_);
}

Result<std::vector<std::string>> Storage::list_paused_queues() const {
  return std::visit([&](const auto& b) { return b.list_paused_queues(); }, backend_);
}

// No time is passed, so the backend has to supply the one by which it measures the refill.
Result<bool> Storage::try_acquire_token(const std::string& key, double max_tokens, double refill_rate) const {
  return std::visit([&](const auto& b) { return b.try_acquire_token(key, max_tokens, refill_rate); }, backend_);
}

// Tells three cases apart: an error, no state for the task (an empty optional) and a state found.
// get_lock_info and get_topic answer in the same shape.
Result<std::optional<CircuitBreakerState>> Storage::get_circuit_breaker(const std::string& task_name) const {
  return std::visit([&](const auto& b) { return b.get_circuit_breaker(task_name); }, backend_);
}

Result<std::vector<CircuitBreakerState>> Storage::list_circuit_breakers() const {
  return std::visit([&](const auto& b) { return b.list_circuit_breakers(); }, backend_);
}

// The whole state goes down in one call, with no expected earlier state to compare against, in
// contrast to set_setting_if.
Status Storage::save_circuit_breaker(const CircuitBreakerState& state) const {
  return std::visit([&](const auto& b) { return b.save_circuit_breaker(state); }, backend_);
}

Result<std::map<std::string, std::string>> Storage::list_settings() const {
  return std::visit([&](const auto& b) { return b.list_settings(); }, backend_);
}

// The key is a view and is not copied at this level, so the caller's text has to stay alive until
// the call returns.
Result<bool> Storage::delete_setting(std::string_view key) const {
  return std::visit([&](const auto& b) { return b.delete_setting(key); }, backend_);
}

// `expected` stays optional down to the backend, so that no expected value and an expected empty
// string remain different conditions. Condition and new value travel in one backend call; a caller
// that read the setting and then wrote it in two calls would leave a gap for another writer
// between them.
Result<bool> Storage::set_setting_if(std::string_view key, const std::optional<std::string>& expected, std::string_view value) const {
  return std::visit([&](const auto& b) { return b.set_setting_if(key, expected, value); }, backend_);
}

// lock_name and owner_id are both strings and keep this order in acquire, extend and release;
// swapped, they would still compile.
Result<bool> Storage::acquire_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms) const {
  return std::visit([&](const auto& b) { return b.acquire_lock(lock_name, owner_id, ttl_ms); }, backend_);
}

// Also the first step of acquire_or_extend_lock, which takes false as the sign to try
// acquire_lock. A backend therefore has to report a failure as an error and not as false.
Result<bool> Storage::extend_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms) const {
  return std::visit([&](const auto& b) { return b.extend_lock(lock_name, owner_id, ttl_ms); }, backend_);
}

Result<bool> Storage::release_lock(const std::string& lock_name, const std::string& owner_id) const {
  return std::visit([&](const auto& b) { return b.release_lock(lock_name, owner_id); }, backend_);
}

Result<std::optional<LockInfo>> Storage::get_lock_info(const std::string& lock_name) const {
  return std::visit([&](const auto& b) { return b.get_lock_info(lock_name); }, backend_);
}

// The caller supplies `now`, whereas acquire_lock and extend_lock are given only a duration and
// leave the current time to the backend.
Result<std::uint64_t> Storage::reap_expired_locks(std::int64_t now) const {
  return std::visit([&](const auto& b) { return b.reap_expired_locks(now); }, backend_);
}

Status Storage::register_periodic(const PeriodicEntry& entry) const {
  return std::visit([&](const auto& b) { return b.register_periodic(entry); }, backend_);
}

Result<std::vector<PeriodicEntry>> Storage::list_periodic() const {
  return std::visit([&](const auto& b) { return b.list_periodic(); }, backend_);
}

Result<bool> Storage::delete_periodic(const std::string& name) const {
  return std::visit([&](const auto& b) { return b.delete_periodic(name); }, backend_);
}

Result<bool> Storage::set_periodic_enabled(const std::string& name, bool enabled) const {
  return std::visit([&](const auto& b) { return b.set_periodic_enabled(name, enabled); }, backend_);
}

// `now` comes from the caller, so one instant can serve both this query and the last_run later
// given to update_periodic_schedule.
Result<std::vector<PeriodicEntry>> Storage::due_periodic_tasks(std::int64_t now) const {
  return std::visit([&](const auto& b) { return b.due_periodic_tasks(now); }, backend_);
}

// last_run goes before next_run; both are 64-bit integers, so the compiler would not notice a
// swap. The next time is worked out by the caller.
Status Storage::update_periodic_schedule(const std::string& name, std::int64_t last_run, std::int64_t next_run) const {
  return std::visit([&](const auto& b) { return b.update_periodic_schedule(name, last_run, next_run); }, backend_);
}

// wall_time_ns and memory_bytes stand side by side with one type, so their order has to match that
// of the backends.
Status Storage::record_metric(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.record_metric(task_name, job_id, wall_time_ns, memory_bytes, succeeded, ns); }, backend_);
}

Result<std::vector<MetricEntry>> Storage::get_metrics(const std::optional<std::string>& task_name, std::int64_t since, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.get_metrics(task_name, since, ns); }, backend_);
}

// The first four arguments are all plain strings, and only their order tells them apart: job,
// task, level, message. `extra` and `ns` are likewise two optionals of one type.
Status Storage::write_task_log(const std::string& job_id, const std::string& task_name, const std::string& level, const std::string& message, const std::optional<std::string>& extra, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.write_task_log(job_id, task_name, level, message, extra, ns); }, backend_);
}

Result<std::vector<LogEntry>> Storage::get_task_logs(const std::string& job_id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.get_task_logs(job_id, ns); }, backend_);
}

Result<std::vector<LogEntry>> Storage::query_task_logs(const std::optional<std::string>& task_name, const std::optional<std::string>& level, std::int64_t since, std::int64_t limit, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.query_task_logs(task_name, level, since, limit, ns); }, backend_);
}

// The arguments come in pairs, original before replay: ids, then results, then errors. The
// optionals are passed on untouched, so an absent result and an empty one stay distinct.
Status Storage::record_replay(const std::string& original_job_id, const std::string& replay_job_id, const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result, const std::optional<std::string>& original_error, const std::optional<std::string>& replay_error) const {
  return std::visit([&](const auto& b) { return b.record_replay(original_job_id, replay_job_id, original_result, replay_result, original_error, replay_error); }, backend_);
}

Result<std::vector<ReplayHistoryEntry>> Storage::get_replay_history(const std::string& original_job_id) const {
  return std::visit([&](const auto& b) { return b.get_replay_history(original_job_id); }, backend_);
}

// Takes a WorkerRegistration, while list_workers returns WorkerRow, so a field added to one type
// does not show up in the other by itself.
Status Storage::register_worker(const WorkerRegistration& registration) const {
  return std::visit([&](const auto& b) { return b.register_worker(registration); }, backend_);
}

// No time is passed, so the heartbeat gets its time below this layer. A call without a
// resource_health report is forwarded like one with it.
Status Storage::worker_heartbeat(const std::string& worker_id, const std::optional<std::string>& resource_health) const {
  return std::visit([&](const auto& b) { return b.worker_heartbeat(worker_id, resource_health); }, backend_);
}

Status Storage::set_worker_status(const std::string& worker_id, WorkerStatus status) const {
  return std::visit([&](const auto& b) { return b.set_worker_status(worker_id, status); }, backend_);
}

Result<std::vector<WorkerRow>> Storage::list_workers() const {
  return std::visit([&](const auto& b) { return b.list_workers(); }, backend_);
}

// The cutoff is an instant and not an age: to ask for the workers heard from in the last 30
// seconds, a caller passes its current time minus 30 seconds.
Result<std::vector<std::string>> Storage::list_live_workers(std::int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.list_live_workers(cutoff); }, backend_);
}

// Takes no cutoff, unlike list_live_workers, so the age at which a worker counts as dead is chosen
// below this layer.
Result<std::vector<std::string>> Storage::reap_dead_workers() const {
  return std::visit([&](const auto& b) { return b.reap_dead_workers(); }, backend_);
}

Status Storage::unregister_worker(const std::string& worker_id) const {
  return std::visit([&](const auto& b) { return b.unregister_worker(worker_id); }, backend_);
}

// Pages by offset, so archived jobs added or removed between two calls can shift the pages;
// list_archived_after takes a cursor instead.
Result<std::vector<Job>> Storage::list_archived(std::int64_t limit, std::int64_t offset, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.list_archived(limit, offset, ns); }, backend_);
}

Result<std::vector<Job>> Storage::list_archived_after(std::int64_t limit, const std::optional<ArchivedCursor>& after, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.list_archived_after(limit, after, ns); }, backend_);
}

// The cutoffs travel in one struct here, while the purges below take one each, so a dry run and
// the purges after it agree only if the caller gives both the same values.
Result<RetentionCounts> Storage::dry_run_retention(const RetentionCutoffs& cutoffs, std::int64_t now) const {
  return std::visit([&](const auto& b) { return b.dry_run_retention(cutoffs, now); }, backend_);
}

Result<std::uint64_t> Storage::purge_dead(std::int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_dead(cutoff); }, backend_);
}

Result<std::uint64_t> Storage::purge_completed(std::int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_completed(cutoff); }, backend_);
}

Result<std::uint64_t> Storage::purge_task_logs(std::int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_task_logs(cutoff); }, backend_);
}

Result<std::uint64_t> Storage::purge_metrics(std::int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_metrics(cutoff); }, backend_);
}

Result<std::uint64_t> Storage::purge_job_errors(std::int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_job_errors(cutoff); }, backend_);
}

// The cutoff is optional here, unlike in purge_dead. An absent one is passed on as absent and not
// as 0, which would be an instant of its own. purge_completed_with_ttl does the same.
Result<std::uint64_t> Storage::purge_dead_with_ttl(std::optional<std::int64_t> cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_dead_with_ttl(cutoff); }, backend_);
}

Result<std::uint64_t> Storage::purge_completed_with_ttl(std::optional<std::int64_t> cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_completed_with_ttl(cutoff); }, backend_);
}

Result<std::vector<JobError>> Storage::get_job_errors(const std::string& job_id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.get_job_errors(job_id, ns); }, backend_);
}

Result<std::vector<Job>> Storage::list_timed_out_jobs(std::int64_t now, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.list_timed_out_jobs(now, ns); }, backend_);
}

// An empty `live_owners` is not stopped here and reaches the backend as no live owner at all. A
// caller whose listing of live workers failed must therefore not pass an empty list in its place.
Result<std::vector<std::pair<Job, std::string>>> Storage::recover_orphaned_jobs(const std::vector<std::string>& live_owners, std::int64_t now, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.recover_orphaned_jobs(live_owners, now, ns); }, backend_);
}

Result<std::int64_t> Storage::count_running_by_task(const std::string& task_name, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.count_running_by_task(task_name, ns); }, backend_);
}

// Takes no namespace, while count_running_by_task accepts one, so the two counts can cover
// different sets of jobs.
Result<std::int64_t> Storage::count_pending_by_queue(const std::string& queue) const {
  return std::visit([&](const auto& b) { return b.count_pending_by_queue(queue); }, backend_);
}

// An absent retention_ms is passed on as absent, distinct from a retention of 0.
Status Storage::declare_topic(const std::string& name, TopicMode mode, std::optional<std::int64_t> retention_ms) const {
  return std::visit([&](const auto& b) { return b.declare_topic(name, mode, retention_ms); }, backend_);
}

Result<std::optional<std::pair<std::string, TopicEntry>>> Storage::get_topic(const std::string& name) const {
  return std::visit([&](const auto& b) { return b.get_topic(name); }, backend_);
}

Result<std::vector<std::pair<std::string, TopicEntry>>> Storage::list_declared_topics() const {
  return std::visit([&](const auto& b) { return b.list_declared_topics(); }, backend_);
}

Status Storage::register_subscription(const SubEntry& entry) const {
  return std::visit([&](const auto& b) { return b.register_subscription(entry); }, backend_);
}

// A subscription is addressed by topic and subscription name together, topic first, here and in
// the read, lease and ack calls below. Both are strings, so a swap would compile.
Result<bool> Storage::set_subscription_active(const std::string& topic, const std::string& subscription, bool active) const {
  return std::visit([&](const auto& b) { return b.set_subscription_active(topic, subscription, active); }, backend_);
}

Result<bool> Storage::unsubscribe(const std::string& topic, const std::string& subscription) const {
  return std::visit([&](const auto& b) { return b.unsubscribe(topic, subscription); }, backend_);
}

Result<std::vector<SubEntry>> Storage::list_subscriptions() const {
  return std::visit([&](const auto& b) { return b.list_subscriptions(); }, backend_);
}

Result<std::vector<SubEntry>> Storage::list_topic_subscriptions(const std::string& topic) const {
  return std::visit([&](const auto& b) { return b.list_topic_subscriptions(topic); }, backend_);
}

// `payload` is taken by value and moved on through the captured reference, which spares a copy of
// the bytes. That works because visit calls the lambda once; a second call would find the payload
// moved from.
Result<TopicMessage> Storage::append_topic_message(const std::string& topic, Bytes payload, const std::optional<std::string>& metadata, const std::optional<std::string>& notes, std::optional<std::int64_t> expires_at) const {
  return std::visit([&](const auto& b) { return b.append_topic_message(topic, std::move(payload), metadata, notes, expires_at); }, backend_);
}

// Handed over by move as in append_topic_message, so `publish` must not be read after the call. A
// caller that still needs its request passes a copy.
Result<std::vector<Job>> Storage::publish_to_topic(TopicPublish publish) const {
  return std::visit([&](const auto& b) { return b.publish_to_topic(std::move(publish)); }, backend_);
}

// Gives the backend neither a time nor a visibility period, which sets it apart from
// lease_topic_messages.
Result<std::vector<TopicMessage>> Storage::read_topic_messages(const std::string& topic, const std::string& subscription, std::int64_t limit) const {
  return std::visit([&](const auto& b) { return b.read_topic_messages(topic, subscription, limit); }, backend_);
}

// The cursor is a plain string at this level and is not parsed. message_id in ack_message has the
// same type, so the compiler will not notice one used for the other.
Result<bool> Storage::ack_topic_cursor(const std::string& topic, const std::string& subscription, const std::string& cursor) const {
  return std::visit([&](const auto& b) { return b.ack_topic_cursor(topic, subscription, cursor); }, backend_);
}

// limit, visibility_ms and now follow one another with the same type. The second is a duration and
// the third an instant, so mixing them up compiles but changes the lease.
Result<std::vector<TopicMessage>> Storage::lease_topic_messages(const std::string& topic, const std::string& subscription, std::int64_t limit, std::int64_t visibility_ms, std::int64_t now) const {
  return std::visit([&](const auto& b) { return b.lease_topic_messages(topic, subscription, limit, visibility_ms, now); }, backend_);
}

Result<bool> Storage::ack_message(const std::string& topic, const std::string& subscription, const std::string& message_id) const {
  return std::visit([&](const auto& b) { return b.ack_message(topic, subscription, message_id); }, backend_);
}

Result<bool> Storage::nack_message(const std::string& topic, const std::string& subscription, const std::string& message_id) const {
  return std::visit([&](const auto& b) { return b.nack_message(topic, subscription, message_id); }, backend_);
}

Result<std::vector<TopicLogStat>> Storage::topic_log_stats() const {
  return std::visit([&](const auto& b) { return b.topic_log_stats(); }, backend_);
}

Result<std::vector<TopicBacklogStat>> Storage::topic_backlog_stats() const {
  return std::visit([&](const auto& b) { return b.topic_backlog_stats(); }, backend_);
}

// `limit` is given per call, so a caller with a large backlog has to look at the returned count to
// decide whether to call again.
Result<std::uint64_t> Storage::purge_topic_messages(std::int64_t now, std::int64_t limit) const {
  return std::visit([&](const auto& b) { return b.purge_topic_messages(now, limit); }, backend_);
}

// As in recover_orphaned_jobs, the list is passed on as given: an empty one says that no worker is
// alive.
Result<std::uint64_t> Storage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_worker_ids) const {
  return std::visit([&](const auto& b) { return b.reap_ephemeral_subscriptions(live_worker_ids); }, backend_);
}

}  // namespace tovrin::storage
