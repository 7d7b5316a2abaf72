// SPDX-License-Identifier: Apache-2.0
// Cancel requests and dependency lists on Redis: request_cancel marks a Running
// job (document flag and the jobs:cancel_requested set, in one script that
// writes only while the job is still Running); is_cancel_requested reads the
// set. Stopping the task is the worker's business; the archive move clears the
// request when the job ends.
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: 1 job, 2 Running set, 3 cancel requests. ARGV: 1 id, 2 text read,
// 3 new text. Reply: 1 written, 0 no longer Running, -1 document changed.
const Script& request_cancel_script() {
  static const Script s(R"lua(
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return -1 end
redis.call('SET', KEYS[1], ARGV[3])
redis.call('SADD', KEYS[3], ARGV[1])
return 1
)lua");
  return s;
}

}  // namespace

Result<bool> RedisBackend::request_cancel(
    const std::string& id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return with_fresh_job<bool>(
      *conn, keys_, id,
      [&](const std::optional<StoredJob>& read) -> Result<std::optional<bool>> {
        // Archived or missing: already final, nothing to ask.
        if (!read || !in_namespace(read->job, ns) ||
            read->job.status != JobStatus::kRunning) {
          return std::optional<bool>(false);
        }
        Job marked = read->job;
        marked.cancel_requested = true;
        TOVRIN_ASSIGN_OR_RETURN(
            Reply r,
            run_script(*conn, request_cancel_script(),
                       {keys_.job(id), keys_.status_set(JobStatus::kRunning),
                        keys_.cancel_requested()},
                       {id, read->text, json::encode(marked)}));
        TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
        if (n == -1) return std::optional<bool>();
        return std::optional<bool>(n == 1);
      });
}

Result<bool> RedisBackend::is_cancel_requested(
    const std::string& id, const std::optional<std::string>& ns) const {
  if (ns) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(id, ns));
    if (!job) return false;
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"SISMEMBER", keys_.cancel_requested(), id}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  return n == 1;
}

}  // namespace tovrin::storage::redis_backend
