// SPDX-License-Identifier: Apache-2.0
// ForwardingBackend: a backend that forwards every operation of the five
// storage roles to another, opened one: the base of the tests' store
// wrappers, which override the few operations they fail, count or delay.
// The operations the roles compose from others (get_jobs,
// dequeue_and_claim_batch) are not forwarded: they run the role's own
// composition over the forwarded parts, so a wrapper's fault in a part
// reaches the composite too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/storage.h"

// In the storage namespace, so the operations read as the roles declare
// them.
namespace tovrin::storage::test_support {

// Hands a storage call on to one wrapped backend with the arguments it was given and returns the
// answer as it came, errors included, without retrying, caching or checking anything itself. A
// derived class overrides an operation, does its own work there, and goes on through inner() or
// the base method. The pointer to the wrapped backend is the only state. What the wrapped backend
// calls on itself does not come back here, so an override sees the calls made on the wrapper and
// not the steps inside another forwarded operation.
class ForwardingBackend : public Backend {
 public:
  // Must be given a backend, since the methods below go through the pointer with no check.
  // Explicit, so a Storage does not turn into a wrapper by accident where one is passed.
  explicit ForwardingBackend(Storage inner) : inner_(std::move(inner)) {}

  // Answers with the wrapped engine's kind, so code that branches on the kind takes the same path
  // with or without the wrapper.
  BackendKind kind() const override { return inner_->kind(); }
  Result<bool> is_migrated() const override { return inner_->is_migrated(); }
  // Runs against the wrapped store: the const only promises that the wrapper itself stays the
  // same. The migration report is the wrapped backend's own.
  Result<MigrationReport> apply_migrations() const override {
    return inner_->apply_migrations();
  }
  Status check_database_file() const override {
    return inner_->check_database_file();
  }

  // JobStore
  Result<Job> enqueue(NewJob request) const override {
    // The request is a by-value parameter and is moved on, so its payload is not copied again
    // here. An override that wants to look at the request must do so before it moves it into this
    // method.
    return inner_->enqueue(std::move(request));
  }
  // A batch goes down as one call and not as one enqueue() per job. A wrapper that counts in
  // enqueue() alone counts 0 for a batch of 3, so it has to override both.
  Result<std::vector<Job>> enqueue_batch(
      std::vector<NewJob> requests) const override {
    return inner_->enqueue_batch(std::move(requests));
  }
  // The flag next to the job is passed on unread. The same holds for the batch form below, where
  // the pairs keep the order the wrapped backend gave them.
  Result<std::pair<Job, bool>> enqueue_unique(NewJob request) const override {
    return inner_->enqueue_unique(std::move(request));
  }
  Result<std::vector<std::pair<Job, bool>>> enqueue_unique_batch(
      std::vector<NewJob> requests) const override {
    return inner_->enqueue_unique_batch(std::move(requests));
  }
  Result<Job> enqueue_debounced(NewJob request,
                                const DebounceOptions& options) const override {
    return inner_->enqueue_debounced(std::move(request), options);
  }
  // One call for the whole list, so a fault placed in enqueue() or enqueue_batch() does not touch
  // a publish. Override this method too when a test needs publishing to fail.
  Result<std::vector<Job>> publish(
      std::vector<NewJob> requests) const override {
    return inner_->publish(std::move(requests));
  }
  Result<std::optional<Job>> get_job(
      const std::string& id,
      const std::optional<std::string>& ns) const override {
    return inner_->get_job(id, ns);
  }
  // A separate operation from get_job(): a wrapper that delays or fails job reads by overriding
  // one of them leaves the other working.
  Result<std::optional<Job>> get_job_state(
      const std::string& id,
      const std::optional<std::string>& ns) const override {
    return inner_->get_job_state(id, ns);
  }
  Result<std::vector<Job>> list_jobs_filtered(
      const JobFilter& filter, std::int64_t limit,
      std::int64_t offset) const override {
    return inner_->list_jobs_filtered(filter, limit, offset);
  }
  // Paging by cursor and paging by offset above are forwarded separately. An absent cursor is
  // passed on as absent, so where such a page starts stays with the wrapped backend.
  Result<std::vector<Job>> list_jobs_filtered_after(
      const JobFilter& filter, std::int64_t limit,
      const std::optional<JobCursor>& cursor) const override {
    return inner_->list_jobs_filtered_after(filter, limit, cursor);
  }
  Result<QueueStats> stats(
      const std::optional<std::string>& ns) const override {
    return inner_->stats(ns);
  }
  Result<QueueStats> stats_by_queue(
      const std::string& queue,
      const std::optional<std::string>& ns) const override {
    return inner_->stats_by_queue(queue, ns);
  }
  Result<std::map<std::string, QueueStats>> stats_all_queues(
      const std::optional<std::string>& ns) const override {
    return inner_->stats_all_queues(ns);
  }
  Result<bool> is_cancel_requested(
      const std::string& id,
      const std::optional<std::string>& ns) const override {
    return inner_->is_cancel_requested(id, ns);
  }
  Result<std::vector<std::string>> get_dependents(
      const std::string& id,
      const std::optional<std::string>& ns) const override {
    return inner_->get_dependents(id, ns);
  }
  Result<std::vector<std::string>> get_dependencies(
      const std::string& id,
      const std::optional<std::string>& ns) const override {
    return inner_->get_dependencies(id, ns);
  }
  Result<bool> cancel_job(const std::string& id,
                          const std::optional<std::string>& ns) const override {
    return inner_->cancel_job(id, ns);
  }
  // Whatever the cascade reads or cancels on its way, it does inside the wrapped backend.
  // Overrides of get_dependents() or cancel_job() are not consulted for it, so a fault meant for
  // the cascade belongs in this method.
  Status cancel_cascade(const std::string& root_id, const std::string& reason,
                        const std::optional<std::string>& ns) const override {
    return inner_->cancel_cascade(root_id, reason, ns);
  }
  Result<bool> request_cancel(
      const std::string& id,
      const std::optional<std::string>& ns) const override {
    return inner_->request_cancel(id, ns);
  }
  // The time comes from the caller and is passed on unchanged; a wrapper that wants to shift the
  // clock for this operation can do it by changing now.
  Result<std::uint64_t> expire_pending_jobs(std::int64_t now) const override {
    return inner_->expire_pending_jobs(now);
  }
  Result<std::uint64_t> revoke_task(
      const std::string& task_name) const override {
    return inner_->revoke_task(task_name);
  }
  Result<std::uint64_t> purge_queue(const std::string& queue) const override {
    return inner_->purge_queue(queue);
  }
  Status update_progress(const std::string& id, std::uint32_t progress,
                         const std::optional<std::string>& ns) const override {
    return inner_->update_progress(id, progress, ns);
  }
  Result<std::int64_t> count_running_by_task(
      const std::string& task_name,
      const std::optional<std::string>& ns) const override {
    return inner_->count_running_by_task(task_name, ns);
  }
  Result<std::int64_t> count_pending_by_queue(
      const std::string& queue) const override {
    return inner_->count_pending_by_queue(queue);
  }
  // ClaimStore
  using ClaimStore::dequeue;
  using ClaimStore::dequeue_and_claim_batch;
  using ClaimStore::dequeue_batch;
  // An override hides the inherited overloads of the same name, which is why the
  // using-declarations stand above: without them a call through this type with another parameter
  // list would not find its overload. A derived wrapper that overrides dequeue() hides them again
  // and needs its own using-declaration if it is called through its own type.
  Result<std::optional<Job>> dequeue(const std::vector<std::string>& queues,
                                     std::int64_t now,
                                     const std::optional<std::string>& ns,
                                     const LifoQueues& lifo_queues,
                                     const TaskFilter& tasks) const override {
    return inner_->dequeue(queues, now, ns, lifo_queues, tasks);
  }
  // Does not go through dequeue() above. A wrapper that must see both single and batch dequeues
  // has to override both.
  Result<std::vector<Job>> dequeue_batch(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, std::uint64_t limit,
      const LifoQueues& lifo_queues, const TaskFilter& tasks) const override {
    return inner_->dequeue_batch(queues, now, ns, limit, lifo_queues, tasks);
  }
  // There are two ways to come back without a number: an error in the Result, and a Result that
  // holds an empty optional. Both pass through untouched, and an override that imitates one should
  // not return the other, as callers can tell them apart.
  Result<std::optional<std::int64_t>> claim_execution(
      const std::string& job_id, const std::string& owner) const override {
    return inner_->claim_execution(job_id, owner);
  }
  Result<std::vector<std::optional<std::int64_t>>> claim_executions(
      const std::vector<std::string>& job_ids,
      const std::string& owner) const override {
    return inner_->claim_executions(job_ids, owner);
  }
  // The two owners have the same type, so swapping them would still compile; from_owner goes
  // before to_owner.
  Result<std::optional<std::int64_t>> reclaim_execution(
      const std::string& job_id, const std::string& from_owner,
      const std::string& to_owner) const override {
    return inner_->reclaim_execution(job_id, from_owner, to_owner);
  }
  Status clear_execution_claim(
      const std::string& job_id,
      const std::optional<std::string>& ns) const override {
    return inner_->clear_execution_claim(job_id, ns);
  }
  // The bounds go down exactly as given. Whether a claim written at from_ms or at to_ms itself is
  // included is the wrapped backend's decision, so an override that filters the list should not
  // assume either.
  Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>>
  claims_written_between(const std::string& owner, std::int64_t from_ms,
                         std::int64_t to_ms) const override {
    return inner_->claims_written_between(owner, from_ms, to_ms);
  }
  Result<std::uint64_t> purge_execution_claims(
      std::int64_t cutoff) const override {
    return inner_->purge_execution_claims(cutoff);
  }
  Result<std::optional<Bytes>> read_payload(
      const std::string& job_id, const std::optional<std::string>& ns,
      const ClaimFence& fence) const override {
    return inner_->read_payload(job_id, ns, fence);
  }
  // An absent epoch stays absent and is not turned into 0, so the wrapped backend can tell a
  // missing epoch from a given one.
  Result<bool> verify_execution_claim(
      const std::string& job_id, const std::string& owner, std::int32_t attempt,
      std::optional<std::int64_t> epoch,
      const std::optional<std::string>& ns) const override {
    return inner_->verify_execution_claim(job_id, owner, attempt, epoch, ns);
  }
  Result<std::vector<StepRecord>> load_steps(
      const std::string& job_id,
      const std::optional<std::string>& ns) const override {
    return inner_->load_steps(job_id, ns);
  }
  Result<bool> commit_step(
      const StepToCommit& step, const std::string& owner, std::int32_t attempt,
      std::optional<std::int64_t> epoch, const StepLimits& limits,
      const std::optional<std::string>& ns) const override {
    return inner_->commit_step(step, owner, attempt, epoch, limits, ns);
  }
  // Has its own path to the wrapped backend, so a fault in commit_step() does not reach a sleep,
  // although both take a step, an owner and the limits.
  Result<SleepOutcome> commit_sleep(
      const StepToCommit& step, const std::string& owner, std::int32_t attempt,
      std::optional<std::int64_t> epoch, std::int64_t wake_at,
      const StepLimits& limits,
      const std::optional<std::string>& ns) const override {
    return inner_->commit_sleep(step, owner, attempt, epoch, wake_at, limits,
                                ns);
  }
  // The result bytes are moved on and the fence is only borrowed. An override that records the
  // result has to copy it before it forwards: a moved-from optional still reports a value, but its
  // bytes may be gone.
  Status complete_job(const std::string& id, std::optional<Bytes> result,
                      const std::optional<std::string>& ns,
                      const std::optional<ClaimFence>& fence) const override {
    return inner_->complete_job(id, std::move(result), ns, fence);
  }
  // Goes down as one call, so an override of complete_job() is not run for the jobs in the list.
  Status complete_batch(const std::vector<CompletedJob>& jobs,
                        const std::optional<std::string>& ns) const override {
    return inner_->complete_batch(jobs, ns);
  }
  // A plain value and not a Result, so a wrapper cannot inject an error here; it can only change
  // the answer itself.
  CompletionPieces completion_pieces() const override {
    return inner_->completion_pieces();
  }
  Status retry_job(const std::string& id, std::int64_t due_at,
                   const std::optional<std::string>& ns,
                   const std::optional<ClaimFence>& fence) const override {
    return inner_->retry_job(id, due_at, ns, fence);
  }
  Status reschedule_job(const std::string& id, std::int64_t due_at,
                        const std::optional<std::string>& ns) const override {
    return inner_->reschedule_job(id, due_at, ns);
  }
  Result<std::vector<bool>> give_back_jobs(
      const std::vector<GiveBackJob>& jobs,
      const std::optional<std::string>& ns) const override {
    return inner_->give_back_jobs(jobs, ns);
  }
  // Has to agree with what give_back_jobs() of the same store does. Asking the wrapped backend
  // keeps the two in step; a wrapper that overrides give_back_jobs() with behaviour of its own may
  // need to override this as well.
  bool give_back_rewrites_payload() const override {
    return inner_->give_back_rewrites_payload();
  }
  Result<bool> requeue_job(const std::string& id,
                           std::int64_t now) const override {
    return inner_->requeue_job(id, now);
  }
  Status record_error(const std::string& id, std::int32_t attempt,
                      const std::string& error,
                      const std::optional<std::string>& ns) const override {
    return inner_->record_error(id, attempt, error, ns);
  }
  Status mark_cancelled(const std::string& id,
                        const std::optional<std::string>& ns,
                        const std::optional<ClaimFence>& fence) const override {
    return inner_->mark_cancelled(id, ns, fence);
  }
  Status move_to_dlq(const Job& job, const std::string& error,
                     const std::optional<std::string>& metadata, bool shed,
                     const std::optional<ClaimFence>& fence) const override {
    return inner_->move_to_dlq(job, error, metadata, shed, fence);
  }
  Result<std::vector<Job>> list_timed_out_jobs(
      std::int64_t now, const std::optional<std::string>& ns) const override {
    return inner_->list_timed_out_jobs(now, ns);
  }
  // An entry of the answer can be empty; the wrapper neither drops the empty entries nor reorders
  // the list.
  Result<std::vector<std::optional<std::string>>> claim_owners(
      const std::vector<std::string>& job_ids) const override {
    return inner_->claim_owners(job_ids);
  }
  Result<std::vector<std::pair<Job, std::string>>> recover_orphaned_jobs(
      const std::vector<std::string>& live_owners, std::int64_t now,
      const std::optional<std::string>& ns) const override {
    return inner_->recover_orphaned_jobs(live_owners, now, ns);
  }
  // CoordinationStore
  Result<std::optional<std::string>> get_setting(
      std::string_view key) const override {
    // The key is a view and is not copied here. It need only be valid for the length of the call,
    // so a wrapper that keeps the keys it has seen must store them as strings.
    return inner_->get_setting(key);
  }
  Status set_setting(std::string_view key,
                     std::string_view value) const override {
    return inner_->set_setting(key, value);
  }
  Result<std::map<std::string, std::string>> list_settings() const override {
    return inner_->list_settings();
  }
  Result<bool> delete_setting(std::string_view key) const override {
    return inner_->delete_setting(key);
  }
  // An absent expected value and an empty string are different arguments, and both reach the
  // wrapped backend as they are. Splitting this into get_setting() and set_setting() in a wrapper
  // would open a gap in which another writer could get in between.
  Result<bool> set_setting_if(std::string_view key,
                              const std::optional<std::string>& expected,
                              std::string_view value) const override {
    return inner_->set_setting_if(key, expected, value);
  }
  // Takes a duration and no current time, unlike reap_expired_locks() below, which is told the
  // time. Passing a made-up now to the reaping therefore does not change the moment from which
  // this lock's time counts.
  Result<bool> acquire_lock(const std::string& lock_name,
                            const std::string& owner_id,
                            std::int64_t ttl_ms) const override {
    return inner_->acquire_lock(lock_name, owner_id, ttl_ms);
  }
  Result<bool> extend_lock(const std::string& lock_name,
                           const std::string& owner_id,
                           std::int64_t ttl_ms) const override {
    return inner_->extend_lock(lock_name, owner_id, ttl_ms);
  }
  Result<bool> release_lock(const std::string& lock_name,
                            const std::string& owner_id) const override {
    return inner_->release_lock(lock_name, owner_id);
  }
  Result<std::optional<LockInfo>> get_lock_info(
      const std::string& lock_name) const override {
    return inner_->get_lock_info(lock_name);
  }
  Result<std::uint64_t> reap_expired_locks(std::int64_t now) const override {
    return inner_->reap_expired_locks(now);
  }
  Status pause_queue(const std::string& queue) const override {
    return inner_->pause_queue(queue);
  }
  Status resume_queue(const std::string& queue) const override {
    return inner_->resume_queue(queue);
  }
  Result<std::vector<std::string>> list_paused_queues() const override {
    return inner_->list_paused_queues();
  }
  Result<bool> try_acquire_token(const std::string& key, double max_tokens,
                                 double refill_rate) const override {
    return inner_->try_acquire_token(key, max_tokens, refill_rate);
  }
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(
      const std::string& task_name) const override {
    return inner_->get_circuit_breaker(task_name);
  }
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers()
      const override {
    return inner_->list_circuit_breakers();
  }
  Status save_circuit_breaker(const CircuitBreakerState& state) const override {
    return inner_->save_circuit_breaker(state);
  }
  Status register_periodic(const PeriodicEntry& entry) const override {
    return inner_->register_periodic(entry);
  }
  Result<std::optional<std::string>> registered_timezone(
      const PeriodicEntry& entry) const override {
    return inner_->registered_timezone(entry);
  }
  Result<std::vector<PeriodicEntry>> list_periodic() const override {
    return inner_->list_periodic();
  }
  Result<bool> delete_periodic(const std::string& name) const override {
    return inner_->delete_periodic(name);
  }
  Result<bool> set_periodic_enabled(const std::string& name,
                                    bool enabled) const override {
    return inner_->set_periodic_enabled(name, enabled);
  }
  Result<std::vector<PeriodicEntry>> due_periodic_tasks(
      std::int64_t now) const override {
    return inner_->due_periodic_tasks(now);
  }
  // last_run and next_run are both plain integers and the compiler would accept them swapped; the
  // order here is last, then next.
  Status update_periodic_schedule(const std::string& name,
                                  std::int64_t last_run,
                                  std::int64_t next_run) const override {
    return inner_->update_periodic_schedule(name, last_run, next_run);
  }
  // Carries the slot, the new schedule and the job in one call. Overrides of enqueue(),
  // enqueue_unique() or update_periodic_schedule() are not run by it, so a fault in firing belongs
  // here. The job is moved on and must not be read after the forward.
  Result<std::optional<std::pair<Job, bool>>> fire_periodic_slot(
      const std::string& name, std::int64_t slot, std::int64_t last_run,
      std::int64_t next_run, NewJob job) const override {
    return inner_->fire_periodic_slot(name, slot, last_run, next_run,
                                      std::move(job));
  }
  Status register_worker(
      const WorkerRegistration& registration) const override {
    return inner_->register_worker(registration);
  }
  Status worker_heartbeat(
      const std::string& worker_id,
      const std::optional<std::string>& resource_health) const override {
    return inner_->worker_heartbeat(worker_id, resource_health);
  }
  // Takes the full registration, as register_worker() does, and the health text, as
  // worker_heartbeat() does, but is forwarded by itself. A wrapper that silences a worker by
  // overriding worker_heartbeat() alone still lets renewals through.
  Status renew_worker(
      const WorkerRegistration& worker,
      const std::optional<std::string>& resource_health) const override {
    return inner_->renew_worker(worker, resource_health);
  }
  Status set_worker_status(const std::string& worker_id,
                           WorkerStatus status) const override {
    return inner_->set_worker_status(worker_id, std::move(status));
  }
  Result<std::vector<WorkerRow>> list_workers() const override {
    return inner_->list_workers();
  }
  Result<std::vector<std::string>> list_live_workers(
      std::int64_t cutoff) const override {
    return inner_->list_live_workers(cutoff);
  }
  Result<std::vector<std::string>> reap_dead_workers() const override {
    return inner_->reap_dead_workers();
  }
  Status unregister_worker(const std::string& worker_id) const override {
    return inner_->unregister_worker(worker_id);
  }
  // TopicStore
  Status declare_topic(
      const std::string& name, TopicMode mode,
      std::optional<std::int64_t> retention_ms) const override {
    return inner_->declare_topic(name, mode, retention_ms);
  }
  Result<std::optional<std::pair<std::string, TopicEntry>>> get_topic(
      const std::string& name) const override {
    return inner_->get_topic(name);
  }
  Result<std::vector<std::pair<std::string, TopicEntry>>> list_declared_topics()
      const override {
    return inner_->list_declared_topics();
  }
  Status register_subscription(const SubEntry& entry) const override {
    return inner_->register_subscription(entry);
  }
  Result<bool> set_subscription_active(const std::string& topic,
                                       const std::string& subscription,
                                       bool active) const override {
    return inner_->set_subscription_active(topic, subscription, active);
  }
  Result<bool> unsubscribe(const std::string& topic,
                           const std::string& subscription) const override {
    return inner_->unsubscribe(topic, subscription);
  }
  Result<std::vector<SubEntry>> list_subscriptions() const override {
    return inner_->list_subscriptions();
  }
  Result<std::vector<SubEntry>> list_topic_subscriptions(
      const std::string& topic) const override {
    return inner_->list_topic_subscriptions(topic);
  }
  Result<TopicMessage> append_topic_message(
      const std::string& topic, Bytes payload,
      const std::optional<std::string>& metadata,
      const std::optional<std::string>& notes,
      std::optional<std::int64_t> expires_at) const override {
    // The payload is moved, while metadata and notes stay with the caller and can still be read by
    // an override after it has forwarded.
    return inner_->append_topic_message(topic, std::move(payload), metadata,
                                        notes, expires_at);
  }
  // A single call for the whole publish. It does not use publish() or append_topic_message() of
  // this class, so a wrapper that counts published messages has to override each entry point its
  // test reaches.
  Result<std::vector<Job>> publish_to_topic(
      TopicPublish publish) const override {
    return inner_->publish_to_topic(std::move(publish));
  }
  Result<std::vector<TopicMessage>> read_topic_messages(
      const std::string& topic, const std::string& subscription,
      std::int64_t limit) const override {
    return inner_->read_topic_messages(topic, subscription, limit);
  }
  Result<bool> ack_topic_cursor(const std::string& topic,
                                const std::string& subscription,
                                const std::string& cursor) const override {
    return inner_->ack_topic_cursor(topic, subscription, cursor);
  }
  Result<std::vector<TopicMessage>> lease_topic_messages(
      const std::string& topic, const std::string& subscription,
      std::int64_t limit, std::int64_t visibility_ms,
      std::int64_t now) const override {
    return inner_->lease_topic_messages(topic, subscription, limit,
                                        visibility_ms, now);
  }
  // An absent token is handed on as absent; the wrapper does not put an empty string in its place.
  // nack_message() below takes the same arguments, so a wrapper that logs both must note which
  // method was called.
  Result<bool> ack_message(
      const std::string& topic, const std::string& subscription,
      const std::string& message_id,
      const std::optional<std::string>& lease_token) const override {
    return inner_->ack_message(topic, subscription, message_id, lease_token);
  }
  Result<bool> nack_message(
      const std::string& topic, const std::string& subscription,
      const std::string& message_id,
      const std::optional<std::string>& lease_token) const override {
    return inner_->nack_message(topic, subscription, message_id, lease_token);
  }
  Result<std::vector<TopicLogStat>> topic_log_stats() const override {
    return inner_->topic_log_stats();
  }
  Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const override {
    return inner_->topic_backlog_stats();
  }
  // The limit reaches the wrapped backend as given, and there is no loop here: calling again for
  // anything left over is up to the caller.
  Result<std::uint64_t> purge_topic_messages(
      std::int64_t now, std::int64_t limit) const override {
    return inner_->purge_topic_messages(now, limit);
  }
  Result<std::uint64_t> reap_ephemeral_subscriptions(
      const std::vector<std::string>& live_worker_ids) const override {
    return inner_->reap_ephemeral_subscriptions(live_worker_ids);
  }
  // HistoryStore
  Result<std::string> retry_dead(
      const std::string& dead_id,
      const std::optional<std::string>& ns) const override {
    return inner_->retry_dead(dead_id, ns);
  }
  Result<bool> delete_dead(
      const std::string& dead_id,
      const std::optional<std::string>& ns) const override {
    return inner_->delete_dead(dead_id, ns);
  }
  Result<std::vector<DeadJobEntry>> dead_letters(
      std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const override {
    return inner_->dead_letters(limit, offset, ns);
  }
  Result<std::vector<DeadJobEntry>> dead_letters_after(
      std::int64_t limit, const std::optional<DeadLetterCursor>& cursor,
      const std::optional<std::string>& ns) const override {
    return inner_->dead_letters_after(limit, cursor, ns);
  }
  Result<std::vector<DeadJobEntry>> dead_letters_by_task(
      const std::string& task_name, std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const override {
    return inner_->dead_letters_by_task(task_name, limit, offset, ns);
  }
  Result<std::uint64_t> purge_dead_by_task(
      const std::string& task_name) const override {
    return inner_->purge_dead_by_task(task_name);
  }
  Result<std::vector<DeadJobEntry>> dlq_auto_retry_candidates(
      std::int64_t cutoff, std::uint32_t max_retries,
      const std::optional<std::string>& ns,
      const std::vector<std::string>& queues,
      std::int64_t limit) const override {
    return inner_->dlq_auto_retry_candidates(cutoff, max_retries, ns, queues,
                                             limit);
  }
  // wall_time_ns and memory_bytes have the same type and stand side by side, so a swap would go
  // unnoticed by the compiler and show up only as odd metrics.
  Status record_metric(const std::string& task_name, const std::string& job_id,
                       std::int64_t wall_time_ns, std::int64_t memory_bytes,
                       bool succeeded,
                       const std::optional<std::string>& ns) const override {
    return inner_->record_metric(task_name, job_id, wall_time_ns, memory_bytes,
                                 succeeded, ns);
  }
  Result<std::vector<MetricEntry>> get_metrics(
      const std::optional<std::string>& task_name, std::int64_t since,
      const std::optional<std::string>& ns) const override {
    return inner_->get_metrics(task_name, since, ns);
  }
  Status write_task_log(const std::string& job_id, const std::string& task_name,
                        const std::string& level, const std::string& message,
                        const std::optional<std::string>& extra,
                        const std::optional<std::string>& ns) const override {
    return inner_->write_task_log(job_id, task_name, level, message, extra, ns);
  }
  Result<std::vector<LogEntry>> get_task_logs(
      const std::string& job_id,
      const std::optional<std::string>& ns) const override {
    return inner_->get_task_logs(job_id, ns);
  }
  Result<std::vector<LogEntry>> query_task_logs(
      const std::optional<std::string>& task_name,
      const std::optional<std::string>& level, std::int64_t since,
      std::int64_t limit, const std::optional<std::string>& ns) const override {
    return inner_->query_task_logs(task_name, level, since, limit, ns);
  }
  // The arguments come in pairs, original before replay, and both members of a pair have the same
  // type. Keep that order when overriding, since a mix-up of the two would compile.
  Status record_replay(
      const std::string& original_job_id, const std::string& replay_job_id,
      const std::optional<Bytes>& original_result,
      const std::optional<Bytes>& replay_result,
      const std::optional<std::string>& original_error,
      const std::optional<std::string>& replay_error) const override {
    return inner_->record_replay(original_job_id, replay_job_id,
                                 original_result, replay_result, original_error,
                                 replay_error);
  }
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(
      const std::string& original_job_id) const override {
    return inner_->get_replay_history(original_job_id);
  }
  Result<std::vector<JobError>> get_job_errors(
      const std::string& job_id,
      const std::optional<std::string>& ns) const override {
    return inner_->get_job_errors(job_id, ns);
  }
  Result<std::vector<Job>> list_archived(
      std::int64_t limit, std::int64_t offset,
      const std::optional<std::string>& ns) const override {
    return inner_->list_archived(limit, offset, ns);
  }
  Result<std::vector<Job>> list_archived_after(
      std::int64_t limit, const std::optional<ArchivedCursor>& after,
      const std::optional<std::string>& ns) const override {
    return inner_->list_archived_after(limit, after, ns);
  }
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) const override {
    return inner_->archive_old_jobs(cutoff);
  }
  Result<std::uint64_t> archive_owed_moves() const override {
    return inner_->archive_owed_moves();
  }
  // Does not call the purge methods of this class, so a wrapper that changes what a purge removes
  // does not change these counts.
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs,
                                            std::int64_t now) const override {
    return inner_->dry_run_retention(cutoffs, now);
  }
  // The cutoff is required here and optional in purge_dead_with_ttl() below; the same goes for
  // purge_completed() and its form with a ttl. The four are forwarded separately, so a wrapper
  // that counts purges has to override the ones its test reaches.
  Result<std::uint64_t> purge_dead(std::int64_t cutoff) const override {
    return inner_->purge_dead(cutoff);
  }
  Result<std::uint64_t> purge_completed(std::int64_t cutoff) const override {
    return inner_->purge_completed(cutoff);
  }
  Result<std::uint64_t> purge_task_logs(
      std::int64_t cutoff, const PurgeScope& scope) const override {
    return inner_->purge_task_logs(cutoff, scope);
  }
  Result<std::uint64_t> purge_metrics(std::int64_t cutoff,
                                      const PurgeScope& scope) const override {
    return inner_->purge_metrics(cutoff, scope);
  }
  Result<std::uint64_t> purge_job_errors(
      std::int64_t cutoff, const PurgeScope& scope) const override {
    return inner_->purge_job_errors(cutoff, scope);
  }
  // An absent cutoff is passed on as absent and not as 0, which would be a cutoff like any other
  // number.
  Result<std::uint64_t> purge_dead_with_ttl(
      std::optional<std::int64_t> cutoff,
      const PurgeScope& scope) const override {
    return inner_->purge_dead_with_ttl(cutoff, scope);
  }
  Result<std::uint64_t> purge_completed_with_ttl(
      std::optional<std::int64_t> cutoff,
      const PurgeScope& scope) const override {
    return inner_->purge_completed_with_ttl(cutoff, scope);
  }
  Result<std::vector<std::string>> retention_namespaces(
      std::size_t limit) const override {
    return inner_->retention_namespaces(limit);
  }

 protected:
  // For derived classes: inner()->enqueue() goes straight to the wrapped backend, while a plain
  // enqueue() inside an override of enqueue() would call the override again. The reference is
  // valid as long as this object lives.
  const Storage& inner() const { return inner_; }

 private:
  // Set by the constructor and private, so a derived class can use it through inner() but cannot
  // put another backend in its place.
  Storage inner_;
};

}  // namespace tovrin::storage::test_support

namespace tovrin::testing_util {
using storage::test_support::ForwardingBackend;
}  // namespace tovrin::testing_util
