// SPDX-License-Identifier: Apache-2.0
// Placeholder operations of the Redis arm: the schemaless migration report
// and a clear error from every operation that needs a server.
#include "core/storage/redis_backend/backend.h"

namespace tovrin::storage::redis_backend {

namespace {
CoreError not_built() { return CoreError::redis("redis backend not built yet"); }
}  // namespace

Result<MigrationReport> RedisBackend::run_migrations() const {
  MigrationReport report;
  report.schemaless = true;
  return report;
}

Result<bool> RedisBackend::is_migrated() const { return not_built(); }

Result<std::uint64_t> RedisBackend::archive_old_jobs(std::int64_t) const {
  return not_built();
}

Result<std::optional<std::string>> RedisBackend::get_setting(
    std::string_view) const {
  return not_built();
}

Status RedisBackend::set_setting(std::string_view, std::string_view) const {
  return not_built();
}

Result<Job> RedisBackend::enqueue(NewJob) const {
  return not_built();
}

Result<std::vector<Job>> RedisBackend::enqueue_batch(std::vector<NewJob>) const {
  return not_built();
}

Result<std::pair<Job, bool>> RedisBackend::enqueue_unique(NewJob) const {
  return not_built();
}

Result<std::vector<std::pair<Job, bool>>> RedisBackend::enqueue_unique_batch(std::vector<NewJob>) const {
  return not_built();
}

Result<Job> RedisBackend::enqueue_debounced(NewJob, const DebounceOptions&) const {
  return not_built();
}

Result<std::optional<Job>> RedisBackend::get_job(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::vector<Job>> RedisBackend::list_jobs_filtered(const JobFilter&, std::int64_t, std::int64_t) const {
  return not_built();
}

Result<std::vector<Job>> RedisBackend::list_jobs_filtered_after(const JobFilter&, std::int64_t, const std::optional<JobCursor>&) const {
  return not_built();
}

Result<QueueStats> RedisBackend::stats(const std::optional<std::string>&) const {
  return not_built();
}

Result<QueueStats> RedisBackend::stats_by_queue(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::map<std::string, QueueStats>> RedisBackend::stats_all_queues(const std::optional<std::string>&) const {
  return not_built();
}

Result<bool> RedisBackend::is_cancel_requested(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::vector<std::string>> RedisBackend::get_dependents(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::vector<std::string>> RedisBackend::get_dependencies(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::optional<Job>> RedisBackend::dequeue_one(const std::string&, std::int64_t, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::vector<Job>> RedisBackend::dequeue_batch(const std::vector<std::string>&, std::int64_t, const std::optional<std::string>&, std::uint64_t, const LifoQueues&) const {
  return not_built();
}

Result<std::optional<std::int64_t>> RedisBackend::claim_execution(const std::string&, const std::string&) const {
  return not_built();
}

Result<std::vector<std::optional<std::int64_t>>> RedisBackend::claim_executions(const std::vector<std::string>&, const std::string&) const {
  return not_built();
}

Result<std::optional<std::int64_t>> RedisBackend::reclaim_execution(const std::string&, const std::string&, const std::string&) const {
  return not_built();
}

Status RedisBackend::clear_execution_claim(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::purge_execution_claims(std::int64_t) const {
  return not_built();
}

Result<bool> RedisBackend::verify_execution_claim(const std::string&, const std::string&, std::int32_t, std::optional<std::int64_t>, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::vector<StepRecord>> RedisBackend::load_steps(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<bool> RedisBackend::commit_step(const StepToCommit&, const std::string&, std::int32_t, std::optional<std::int64_t>, const StepLimits&, const std::optional<std::string>&) const {
  return not_built();
}

Result<SleepOutcome> RedisBackend::commit_sleep(const StepToCommit&, const std::string&, std::int32_t, std::optional<std::int64_t>, std::int64_t, const StepLimits&, const std::optional<std::string>&) const {
  return not_built();
}

Status RedisBackend::complete_job(const std::string&, std::optional<Bytes>, const std::optional<std::string>&, const std::optional<ClaimFence>&) const {
  return not_built();
}

Status RedisBackend::complete_batch(const std::vector<CompletedJob>&, const std::optional<std::string>&) const {
  return not_built();
}

Status RedisBackend::retry_job(const std::string&, std::int64_t, const std::optional<std::string>&, const std::optional<ClaimFence>&) const {
  return not_built();
}

Status RedisBackend::reschedule_job(const std::string&, std::int64_t, const std::optional<std::string>&) const {
  return not_built();
}

Result<bool> RedisBackend::requeue_job(const std::string&, std::int64_t) const {
  return not_built();
}

Status RedisBackend::record_error(const std::string&, std::int32_t, const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Status RedisBackend::update_progress(const std::string&, std::uint32_t, const std::optional<std::string>&) const {
  return not_built();
}

Result<bool> RedisBackend::cancel_job(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Status RedisBackend::cancel_cascade(const std::string&, const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Status RedisBackend::mark_cancelled(const std::string&, const std::optional<std::string>&, const std::optional<ClaimFence>&) const {
  return not_built();
}

Result<bool> RedisBackend::request_cancel(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::expire_pending_jobs(std::int64_t) const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::revoke_task(const std::string&) const {
  return not_built();
}

Result<std::uint64_t> RedisBackend::purge_queue(const std::string&) const {
  return not_built();
}

Status RedisBackend::move_to_dlq(const Job&, const std::string&, const std::optional<std::string>&, bool, const std::optional<ClaimFence>&) const {
  return not_built();
}

}  // namespace tovrin::storage::redis_backend
