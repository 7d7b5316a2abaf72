// SPDX-License-Identifier: Apache-2.0
// The maintenance sweeps over live jobs on Redis: expiring due Pending
// jobs (each a compare-and-write archive move, so a job a worker started
// meanwhile is left alone and none is archived twice; their Pending
// dependents are cancelled too), and the two read-only scans the scheduler
// acts on: Running jobs past their timeout, and Running jobs whose claim
// names an owner that is not alive.
#include <set>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"

namespace tovrin::storage::redis_backend {

namespace {

// The owner of a claim value: everything before its last ':'.
std::string claim_owner(const std::string& claim) {
  const std::size_t colon = claim.rfind(':');
  return colon == std::string::npos ? claim : claim.substr(0, colon);
}

}  // namespace

Result<std::vector<std::string>> RedisBackend::members(
    RedisConnection& conn, const std::string& set_key) const {
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command({"SMEMBERS", set_key}));
  return r.as_texts();
}

Result<std::uint64_t> RedisBackend::expire_pending_jobs(std::int64_t now) const {
  std::vector<std::string> expired;
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                            members(*conn, keys_.status_set(JobStatus::kPending)));
    for (const std::string& id : ids) {
      TOVRIN_ASSIGN_OR_RETURN(
          bool done,
          with_fresh_job<bool>(
              *conn, keys_, id,
              [&](const std::optional<StoredJob>& read)
                  -> Result<std::optional<bool>> {
                if (!read || read->job.status != JobStatus::kPending ||
                    !read->job.expires_at || !(*read->job.expires_at < now)) {
                  return std::optional<bool>(false);
                }
                Job job = read->job;
                job.status = JobStatus::kCancelled;
                job.completed_at = now;
                job.error = "expired";
                TOVRIN_ASSIGN_OR_RETURN(CasResult r,
                                        archive_job(*conn, keys_, *read, job, now));
                if (r == CasResult::kStale) return std::optional<bool>();
                return std::optional<bool>(true);
              }));
      if (done) expired.push_back(id);
    }
  }
  for (const std::string& id : expired) {
    TOVRIN_TRY(cancel_cascade(id, "dependency cancelled", std::nullopt));
  }
  return static_cast<std::uint64_t>(expired.size());
}

Result<std::vector<Job>> RedisBackend::list_timed_out_jobs(
    std::int64_t now, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                          members(*conn, keys_.status_set(JobStatus::kRunning)));
  std::vector<Job> out;
  for (const std::string& id : ids) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> read,
                            read_live_job(*conn, keys_, id));
    if (!read || !in_namespace(read->job, ns) || !read->job.started_at) continue;
    std::int64_t deadline = 0;
    const bool fits = !__builtin_add_overflow(*read->job.started_at,
                                              read->job.timeout_ms, &deadline);
    if (fits && deadline >= now) continue;
    out.push_back(std::move(read->job));
  }
  return out;
}

Result<std::vector<std::pair<Job, std::string>>>
RedisBackend::recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                    std::int64_t /*now*/,
                                    const std::optional<std::string>& ns) const {
  std::vector<std::pair<Job, std::string>> out;
  // No live owner known: every claim would look orphaned; take none.
  if (live_owners.empty()) return out;
  const std::set<std::string> live(live_owners.begin(), live_owners.end());
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                          members(*conn, keys_.status_set(JobStatus::kRunning)));
  for (const std::string& id : ids) {
    TOVRIN_ASSIGN_OR_RETURN(Reply claim, conn->command({"GET", keys_.exec_claim(id)}));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> value,
                            claim.as_optional_text());
    if (!value) continue;
    std::string owner = claim_owner(*value);
    if (live.contains(owner)) continue;
    TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> read,
                            read_live_job(*conn, keys_, id));
    if (!read || !in_namespace(read->job, ns) ||
        read->job.status != JobStatus::kRunning) {
      continue;
    }
    out.emplace_back(std::move(read->job), std::move(owner));
  }
  return out;
}

}  // namespace tovrin::storage::redis_backend
