// SPDX-License-Identifier: Apache-2.0
// The dependency rule of the enqueue paths and of dequeue, and the
// one-queue dequeue (the walk itself is in dequeue_batch.cc).
//
// Enqueue accepts a dependency that is live and not Dead or Cancelled, or
// archived Complete, in the same namespace. Dequeue starts a job only when
// every dependency is Complete, live or archived.
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"

namespace tovrin::storage::redis_backend {

namespace {

// A dependency's live job, or else its archived one (none when neither
// exists; `archived` tells which), judged by its fields: a large
// dependency's payload is never read.
struct DependencySeen {
  std::optional<Job> job;
  bool archived = false;
};

Result<DependencySeen> look_at_dependency(RedisConnection& conn,
                                          const KeySpace& keys,
                                          const std::string& dep) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::optional<Job>> found,
      read_job_fields(conn, {keys.job(dep), keys.archived(dep)}));
  if (found[0]) return DependencySeen{std::move(found[0]), false};
  return DependencySeen{std::move(found[1]), true};
}

}  // namespace

Status RedisBackend::check_dependency(
    RedisConnection& conn, const std::string& dep,
    const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(DependencySeen seen,
                          look_at_dependency(conn, keys_, dep));
  if (!seen.job || seen.job->namespace_ != ns) return dependency_refused();
  const JobStatus s = seen.job->status;
  if (seen.archived) {
    if (s != JobStatus::kComplete) return dependency_refused();
  } else if (s == JobStatus::kDead || s == JobStatus::kCancelled) {
    return dependency_refused();
  }
  return ok_status();
}

Result<bool> RedisBackend::dependencies_met(RedisConnection& conn,
                                            const Job& job) const {
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn.command({"SMEMBERS", keys_.depends_on(job.id)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> deps, r.as_texts());
  for (const std::string& dep : deps) {
    TOVRIN_ASSIGN_OR_RETURN(DependencySeen seen,
                            look_at_dependency(conn, keys_, dep));
    if (!seen.job || seen.job->status != JobStatus::kComplete) return false;
  }
  return true;
}

Result<std::optional<Job>> RedisBackend::dequeue_one(
    const std::string& queue, std::int64_t now,
    const std::optional<std::string>& ns, const TaskFilter& tasks) const {
  std::vector<std::string> expired;
  std::vector<Job> started;
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    TOVRIN_TRY(start_from_queue(*conn, queue, now, ns, 1, kDequeuePage, started,
                                expired, nullptr, tasks));
  }
  // A job that expired before it ran ends its Pending dependents too; the
  // cascade runs on a connection of its own, after this one is returned.
  for (const std::string& id : expired) {
    Status s = cancel_cascade(id, "dependency cancelled", std::nullopt);
    // The started job is Running: it is handed out whatever the cascade
    // answered (the expired job is in unfinished_cascades until a cascade
    // walks it through; the pending-expiry sweep finishes it).
    if (!s.ok() && started.empty()) return std::move(s).error();
    s.ignore_error();
  }
  if (started.empty()) return std::optional<Job>();
  return std::optional<Job>(std::move(started.front()));
}

}  // namespace tovrin::storage::redis_backend
