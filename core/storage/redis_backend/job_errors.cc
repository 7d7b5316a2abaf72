// SPDX-License-Identifier: Apache-2.0
// Failed-attempt records on Redis: one list per job, job_errors:{id}, of
// JobError documents in recording order. With a namespace, a job outside it
// (live or archived) records nothing and reads nothing.
#include <algorithm>

#include "core/records/job_error.h"
#include "core/storage/redis_backend/backend.h"
#include "core/uuid7.h"

namespace tovrin::storage::redis_backend {

Status RedisBackend::record_error(const std::string& id, std::int32_t attempt,
                                  const std::string& error,
                                  const std::optional<std::string>& ns) const {
  if (ns) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(id, ns));
    if (!job) return ok_status();
  }
  const JobError record{new_uuid_v7(), id, attempt, error, now()};
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_TRY(
      conn->command({"RPUSH", keys_.job_errors(id), json::encode(record)}));
  return ok_status();
}

Result<std::vector<JobError>> RedisBackend::get_job_errors(
    const std::string& job_id, const std::optional<std::string>& ns) const {
  if (ns) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(job_id, ns));
    if (!job) return std::vector<JobError>();
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"LRANGE", keys_.job_errors(job_id), "0", "-1"}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> texts, r.as_texts());
  std::vector<JobError> errors;
  errors.reserve(texts.size());
  for (const std::string& text : texts) {
    TOVRIN_ASSIGN_OR_RETURN(JobError e, json::decode<JobError>(text));
    errors.push_back(std::move(e));
  }
  // Same attempt: recording order.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const JobError& a, const JobError& b) {
                     return a.attempt < b.attempt;
                   });
  return errors;
}

}  // namespace tovrin::storage::redis_backend
