// SPDX-License-Identifier: Apache-2.0
// Dispatch of the storage value: each operation matches on the backend and
// forwards to the backend's operation of the same name.
#include "core/storage/storage.h"

#include <type_traits>

#include "core/storage/storage_composites.h"

namespace tovrin::storage {

Result<Storage> Storage::open_sqlite(const std::string& db_path,
                                     bool auto_migrate) {
  TOVRIN_ASSIGN_OR_RETURN(
      sqlite::SqliteBackend b,
      sqlite::SqliteBackend::open(db_path, sqlite::SqliteBackend::kPoolSize,
                                  auto_migrate));
  return Storage(std::move(b));
}

Result<Storage> Storage::open_postgres(const std::string& db_url,
                                       std::uint32_t pool_size,
                                       const std::string& schema,
                                       bool auto_migrate) {
  TOVRIN_ASSIGN_OR_RETURN(
      postgres::PostgresBackend b,
      postgres::PostgresBackend::open(db_url, pool_size, schema, auto_migrate));
  return Storage(std::move(b));
}

Result<MigrationReport> Storage::run_migrations() const {
  TOVRIN_ASSIGN_OR_RETURN(
      MigrationReport report,
      std::visit([](const auto& b) { return b.run_migrations(); }, backend_));
  TOVRIN_TRY(check_contract_floor());
  return report;
}

Result<bool> Storage::is_migrated() const {
  return std::visit([](const auto& b) { return b.is_migrated(); }, backend_);
}

Result<std::uint64_t> Storage::archive_old_jobs(std::int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.archive_old_jobs(cutoff); },
                    backend_);
}

Result<std::optional<std::string>> Storage::get_setting(
    std::string_view key) const {
  return std::visit([&](const auto& b) { return b.get_setting(key); },
                    backend_);
}

Status Storage::set_setting(std::string_view key,
                            std::string_view value) const {
  return std::visit([&](const auto& b) { return b.set_setting(key, value); },
                    backend_);
}

Status Storage::check_contract_floor() const {
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                          get_setting(kContractFloorKey));
  return storage::check_contract_floor(stored);
}

Result<Job> Storage::enqueue(NewJob request) const {
  return std::visit([&](const auto& b) { return b.enqueue(std::move(request)); }, backend_);
}

Result<std::vector<Job>> Storage::enqueue_batch(std::vector<NewJob> requests) const {
  return std::visit([&](const auto& b) { return b.enqueue_batch(std::move(requests)); }, backend_);
}

Result<std::pair<Job, bool>> Storage::enqueue_unique(NewJob request) const {
  return std::visit([&](const auto& b) { return b.enqueue_unique(std::move(request)); }, backend_);
}

Result<std::vector<std::pair<Job, bool>>> Storage::enqueue_unique_batch(std::vector<NewJob> requests) const {
  return std::visit([&](const auto& b) { return b.enqueue_unique_batch(std::move(requests)); }, backend_);
}

Result<Job> Storage::enqueue_debounced(NewJob request, const DebounceOptions& options) const {
  return std::visit([&](const auto& b) { return b.enqueue_debounced(std::move(request), options); }, backend_);
}

Result<std::optional<Job>> Storage::get_job(const std::string& id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.get_job(id, ns); }, backend_);
}

Result<std::vector<Job>> Storage::list_jobs_filtered(const JobFilter& filter, std::int64_t limit, std::int64_t offset) const {
  return std::visit([&](const auto& b) { return b.list_jobs_filtered(filter, limit, offset); }, backend_);
}

Result<std::vector<Job>> Storage::list_jobs_filtered_after(const JobFilter& filter, std::int64_t limit, const std::optional<JobCursor>& cursor) const {
  return std::visit([&](const auto& b) { return b.list_jobs_filtered_after(filter, limit, cursor); }, backend_);
}

Result<QueueStats> Storage::stats(const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.stats(ns); }, backend_);
}

Result<QueueStats> Storage::stats_by_queue(const std::string& queue, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.stats_by_queue(queue, ns); }, backend_);
}

Result<std::map<std::string, QueueStats>> Storage::stats_all_queues(const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.stats_all_queues(ns); }, backend_);
}

Result<bool> Storage::is_cancel_requested(const std::string& id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.is_cancel_requested(id, ns); }, backend_);
}

Result<std::vector<std::string>> Storage::get_dependents(const std::string& id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.get_dependents(id, ns); }, backend_);
}

Result<std::vector<std::string>> Storage::get_dependencies(const std::string& id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.get_dependencies(id, ns); }, backend_);
}

Result<std::optional<Job>> Storage::dequeue(const std::vector<std::string>& queues, std::int64_t now, const std::optional<std::string>& ns, const LifoQueues& lifo_queues) const {
  return std::visit(
      [&](const auto& b) -> Result<std::optional<Job>> {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, redis_backend::RedisBackend>) {
          // Redis takes one queue per call and ignores the dispatch order.
          return dequeue_first_queue(queues, [&](const std::string& queue) {
            return b.dequeue_one(queue, now, ns);
          });
        } else {
          return b.dequeue(queues, now, ns, lifo_queues);
        }
      },
      backend_);
}

Result<std::vector<Job>> Storage::publish(std::vector<NewJob> requests) const {
  return std::visit(
      [&](const auto& b) -> Result<std::vector<Job>> {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, redis_backend::RedisBackend>) {
          return publish_each(std::move(requests), [&](NewJob request) -> Result<std::optional<Job>> {
            TOVRIN_ASSIGN_OR_RETURN(auto pair, b.enqueue_unique(std::move(request)));
            return std::optional<Job>(std::move(pair.first));
          });
        } else {
          // One transaction: a created job, or the live one holding its key.
          TOVRIN_ASSIGN_OR_RETURN(auto pairs, b.enqueue_unique_batch(std::move(requests)));
          std::vector<Job> jobs;
          jobs.reserve(pairs.size());
          for (auto& pair : pairs) jobs.push_back(std::move(pair.first));
          return jobs;
        }
      },
      backend_);
}

Result<std::vector<Job>> Storage::dequeue_batch(const std::vector<std::string>& queues, std::int64_t now, const std::optional<std::string>& ns, std::uint64_t limit, const LifoQueues& lifo_queues) const {
  return std::visit([&](const auto& b) { return b.dequeue_batch(queues, now, ns, limit, lifo_queues); }, backend_);
}

Result<std::optional<std::int64_t>> Storage::claim_execution(const std::string& job_id, const std::string& owner) const {
  return std::visit([&](const auto& b) { return b.claim_execution(job_id, owner); }, backend_);
}

Result<std::vector<std::optional<std::int64_t>>> Storage::claim_executions(const std::vector<std::string>& job_ids, const std::string& owner) const {
  return std::visit([&](const auto& b) { return b.claim_executions(job_ids, owner); }, backend_);
}

Result<std::optional<std::int64_t>> Storage::reclaim_execution(const std::string& job_id, const std::string& from_owner, const std::string& to_owner) const {
  return std::visit([&](const auto& b) { return b.reclaim_execution(job_id, from_owner, to_owner); }, backend_);
}

Status Storage::clear_execution_claim(const std::string& job_id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.clear_execution_claim(job_id, ns); }, backend_);
}

Result<std::uint64_t> Storage::purge_execution_claims(std::int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_execution_claims(cutoff); }, backend_);
}

Result<bool> Storage::verify_execution_claim(const std::string& job_id, const std::string& owner, std::int32_t attempt, std::optional<std::int64_t> epoch, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.verify_execution_claim(job_id, owner, attempt, epoch, ns); }, backend_);
}

Result<std::vector<StepRecord>> Storage::load_steps(const std::string& job_id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.load_steps(job_id, ns); }, backend_);
}

Result<bool> Storage::commit_step(const StepToCommit& step, const std::string& owner, std::int32_t attempt, std::optional<std::int64_t> epoch, const StepLimits& limits, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.commit_step(step, owner, attempt, epoch, limits, ns); }, backend_);
}

Result<SleepOutcome> Storage::commit_sleep(const StepToCommit& step, const std::string& owner, std::int32_t attempt, std::optional<std::int64_t> epoch, std::int64_t wake_at, const StepLimits& limits, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.commit_sleep(step, owner, attempt, epoch, wake_at, limits, ns); }, backend_);
}

Status Storage::complete_job(const std::string& id, std::optional<Bytes> result, const std::optional<std::string>& ns, const std::optional<ClaimFence>& fence) const {
  return std::visit([&](const auto& b) { return b.complete_job(id, std::move(result), ns, fence); }, backend_);
}

Status Storage::complete_batch(const std::vector<CompletedJob>& jobs, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.complete_batch(jobs, ns); }, backend_);
}

Status Storage::retry_job(const std::string& id, std::int64_t due_at, const std::optional<std::string>& ns, const std::optional<ClaimFence>& fence) const {
  return std::visit([&](const auto& b) { return b.retry_job(id, due_at, ns, fence); }, backend_);
}

Status Storage::reschedule_job(const std::string& id, std::int64_t due_at, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.reschedule_job(id, due_at, ns); }, backend_);
}

Result<bool> Storage::requeue_job(const std::string& id, std::int64_t now) const {
  return std::visit([&](const auto& b) { return b.requeue_job(id, now); }, backend_);
}

Status Storage::record_error(const std::string& id, std::int32_t attempt, const std::string& error, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.record_error(id, attempt, error, ns); }, backend_);
}

Status Storage::update_progress(const std::string& id, std::uint32_t progress, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.update_progress(id, progress, ns); }, backend_);
}

Result<bool> Storage::cancel_job(const std::string& id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.cancel_job(id, ns); }, backend_);
}

Status Storage::cancel_cascade(const std::string& root_id, const std::string& reason, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.cancel_cascade(root_id, reason, ns); }, backend_);
}

Status Storage::mark_cancelled(const std::string& id, const std::optional<std::string>& ns, const std::optional<ClaimFence>& fence) const {
  return std::visit([&](const auto& b) { return b.mark_cancelled(id, ns, fence); }, backend_);
}

Result<bool> Storage::request_cancel(const std::string& id, const std::optional<std::string>& ns) const {
  return std::visit([&](const auto& b) { return b.request_cancel(id, ns); }, backend_);
}

Result<std::uint64_t> Storage::expire_pending_jobs(std::int64_t now) const {
  return std::visit([&](const auto& b) { return b.expire_pending_jobs(now); }, backend_);
}

Result<std::uint64_t> Storage::revoke_task(const std::string& task_name) const {
  return std::visit([&](const auto& b) { return b.revoke_task(task_name); }, backend_);
}

Result<std::uint64_t> Storage::purge_queue(const std::string& queue) const {
  return std::visit([&](const auto& b) { return b.purge_queue(queue); }, backend_);
}

Status Storage::move_to_dlq(const Job& job, const std::string& error, const std::optional<std::string>& metadata, bool shed, const std::optional<ClaimFence>& fence) const {
  return std::visit([&](const auto& b) { return b.move_to_dlq(job, error, metadata, shed, fence); }, backend_);
}

namespace {

JobFilter basic_filter(std::optional<std::int32_t> status,
                       std::optional<std::string> queue,
                       std::optional<std::string> task_name,
                       std::optional<std::string> ns) {
  JobFilter filter;
  filter.status = status;
  filter.queue = std::move(queue);
  filter.task_name = std::move(task_name);
  filter.ns = std::move(ns);
  return filter;
}

}  // namespace

Result<std::vector<Job>> Storage::list_jobs(
    std::optional<std::int32_t> status, std::optional<std::string> queue,
    std::optional<std::string> task_name, std::int64_t limit,
    std::int64_t offset, std::optional<std::string> ns) const {
  return list_jobs_filtered(
      basic_filter(status, std::move(queue), std::move(task_name), std::move(ns)),
      limit, offset);
}

Result<std::vector<Job>> Storage::list_jobs_after(
    std::optional<std::int32_t> status, std::optional<std::string> queue,
    std::optional<std::string> task_name, std::int64_t limit,
    const std::optional<JobCursor>& cursor,
    std::optional<std::string> ns) const {
  return list_jobs_filtered_after(
      basic_filter(status, std::move(queue), std::move(task_name), std::move(ns)),
      limit, cursor);
}

}  // namespace tovrin::storage
