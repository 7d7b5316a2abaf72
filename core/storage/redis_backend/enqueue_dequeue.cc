// SPDX-License-Identifier: Apache-2.0
// The plain enqueue and the one-queue dequeue on Redis: the least the
// other operations need to see a job through its life (the unique-key,
// debounced and batch forms come with the rest of the enqueue paths).
//
// Enqueue checks each dependency (live and not Dead or Cancelled, or
// archived Complete, in the same namespace), writes the dependency sets,
// then the document and its live indexes in one script. Dequeue walks the
// queue's first 100 pending ids in score order and starts the first
// startable one with a compare-and-write of the document read: of two
// racing workers exactly one starts it.
#include <algorithm>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: 1 job, 2 Pending set, 3 Running set, 4 queue pending,
// [5 debounce set]. ARGV: 1 id, 2 text read, 3 new text.
const Script& start_script() {
  static const Script s(R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
redis.call('SET', KEYS[1], ARGV[3])
redis.call('SMOVE', KEYS[2], KEYS[3], ARGV[1])
redis.call('ZREM', KEYS[4], ARGV[1])
if KEYS[5] then redis.call('ZREM', KEYS[5], ARGV[1]) end
return 1
)lua");
  return s;
}

constexpr std::size_t kCandidates = 100;

}  // namespace

Status RedisBackend::check_dependency(RedisConnection& conn,
                                      const std::string& dep,
                                      const std::optional<std::string>& ns) const {
  const CoreError refused = CoreError::dependency_not_found(
      "dependency not found or already dead/cancelled");
  TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> live,
                          read_live_job(conn, keys_, dep));
  if (live) {
    const JobStatus s = live->job.status;
    if (s == JobStatus::kDead || s == JobStatus::kCancelled ||
        live->job.namespace_ != ns) {
      return refused;
    }
    return ok_status();
  }
  TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> archived,
                          read_archived_job(conn, keys_, dep));
  if (!archived || archived->status != JobStatus::kComplete ||
      archived->namespace_ != ns) {
    return refused;
  }
  return ok_status();
}

Result<Job> RedisBackend::enqueue(NewJob request) const {
  // Values that would later overflow a deadline sum are refused first.
  if (request.timeout_ms < 0) {
    return CoreError::config("timeout must be non-negative, got " +
                             std::to_string(request.timeout_ms));
  }
  if (request.result_ttl_ms && *request.result_ttl_ms < 0) {
    return CoreError::config("result_ttl must be non-negative, got " +
                             std::to_string(*request.result_ttl_ms));
  }
  std::vector<std::string> deps = request.depends_on;
  Job job = new_job(std::move(request));
  job.created_at = now();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  for (const std::string& dep : deps) {
    TOVRIN_TRY(check_dependency(*conn, dep, job.namespace_));
  }
  if (!deps.empty()) {
    std::vector<Argv> sets;
    for (const std::string& dep : deps) {
      sets.push_back({"SADD", keys_.depends_on(job.id), dep});
      sets.push_back({"SADD", keys_.dependents(dep), job.id});
    }
    TOVRIN_TRY(conn->pipeline(sets));
  }
  TOVRIN_ASSIGN_OR_RETURN(bool inserted, insert_live_job(*conn, keys_, job));
  if (!inserted) return CoreError::redis("job id " + job.id + " already exists");
  return job;
}

Result<bool> RedisBackend::dependencies_met(RedisConnection& conn,
                                            const Job& job) const {
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command({"SMEMBERS", keys_.depends_on(job.id)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> deps, r.as_texts());
  for (const std::string& dep : deps) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> live,
                            read_live_job(conn, keys_, dep));
    std::optional<JobStatus> status;
    if (live) {
      status = live->job.status;
    } else {
      TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> archived,
                              read_archived_job(conn, keys_, dep));
      if (archived) status = archived->status;
    }
    if (status != JobStatus::kComplete) return false;
  }
  return true;
}

Result<std::optional<Job>> RedisBackend::dequeue_one(
    const std::string& queue, std::int64_t now,
    const std::optional<std::string>& ns, bool newest_first) const {
  std::vector<std::string> expired;
  std::optional<Job> taken;
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    TOVRIN_ASSIGN_OR_RETURN(taken, start_next(*conn, queue, now, ns,
                                              newest_first, expired));
  }
  // A job that expired before it ran ends its Pending dependents too; the
  // cascade runs on a connection of its own, after this one is returned.
  for (const std::string& id : expired) {
    TOVRIN_TRY(cancel_cascade(id, "dependency cancelled", std::nullopt));
  }
  return taken;
}

Result<std::optional<Job>> RedisBackend::start_next(
    RedisConnection& conn, const std::string& queue, std::int64_t now,
    const std::optional<std::string>& ns, bool newest_first,
    std::vector<std::string>& expired) const {
  const std::string pending_key = keys_.queue_pending(queue);
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn.command({"ZRANGEBYSCORE", pending_key, "-inf", "+inf",
                             "LIMIT", "0", std::to_string(kCandidates)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  // Candidates in queue-score order: priority first, then due time, then id.
  std::vector<StoredJob> due;
  for (const std::string& id : ids) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> read,
                            read_live_job(conn, keys_, id));
    if (!read) {
      TOVRIN_TRY(conn.command({"ZREM", pending_key, id}));
      continue;
    }
    const Job& job = read->job;
    if (job.status != JobStatus::kPending || job.scheduled_at > now ||
        job.namespace_ != ns) {
      continue;
    }
    if (job.expires_at && now > *job.expires_at) {
      Job done = job;
      done.status = JobStatus::kCancelled;
      done.completed_at = now;
      done.error = "expired before execution";
      // A stale read means another client changed it first: theirs stands.
      TOVRIN_ASSIGN_OR_RETURN(CasResult cas,
                              archive_job(conn, keys_, *read, done, now));
      if (cas == CasResult::kWritten) expired.push_back(id);
      continue;
    }
    due.push_back(std::move(*read));
  }
  if (newest_first) {
    // Highest priority first, then the latest due time, then the largest id.
    std::stable_sort(due.begin(), due.end(),
                     [](const StoredJob& a, const StoredJob& b) {
                       if (a.job.priority != b.job.priority) {
                         return a.job.priority > b.job.priority;
                       }
                       if (a.job.scheduled_at != b.job.scheduled_at) {
                         return a.job.scheduled_at > b.job.scheduled_at;
                       }
                       return a.job.id > b.job.id;
                     });
  }
  for (const StoredJob& read : due) {
    const Job& job = read.job;
    if (job.has_deps) {
      TOVRIN_ASSIGN_OR_RETURN(bool met, dependencies_met(conn, job));
      if (!met) continue;
    }
    Job started = job;
    started.status = JobStatus::kRunning;
    started.started_at = now;
    Argv k = {keys_.job(job.id), keys_.status_set(JobStatus::kPending),
              keys_.status_set(JobStatus::kRunning), pending_key};
    if (job.debounce_key) {
      k.push_back(keys_.debounce(job.namespace_, *job.debounce_key));
    }
    TOVRIN_ASSIGN_OR_RETURN(
        Reply s, run_script(conn, start_script(), k,
                            {job.id, read.text, json::encode(started)}));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, s.as_int());
    if (n == 1) return std::optional<Job>(std::move(started));
  }
  return std::optional<Job>();
}

}  // namespace tovrin::storage::redis_backend
