// SPDX-License-Identifier: Apache-2.0
// Writing new jobs: the plain enqueue and the batch enqueue share one write,
// a MULTI/EXEC transaction holding every job's document, live indexes,
// pending entry, debounce entry, dependency sets and backlog entry. Either
// every job of the call exists with all its indexes or none does, so an
// enqueue cut short never leaves a document no dequeue would find.
//
// Every dependency is checked before anything is written; in a batch a
// dependency on another job of the same batch (same namespace) counts as
// met without reading Redis. A job id the caller chose must not be a live
// job's: the write would replace that job's document.
#include <set>

#include "core/options/notes.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"

namespace tovrin::storage::redis_backend {

void RedisBackend::append_new_job(std::vector<Argv>& out, const Job& job,
                                  const std::vector<std::string>& deps) const {
  const std::string& id = job.id;
  out.push_back({"SET", keys_.job(id), json::encode(job)});
  out.push_back({"SADD", keys_.status_set(JobStatus::kPending), id});
  out.push_back({"ZADD", keys_.queue_pending(job.queue),
                 std::to_string(queue_score(job)), id});
  out.push_back({"SADD", keys_.by_queue(job.queue), id});
  out.push_back({"SADD", keys_.by_task(job.task_name), id});
  out.push_back({"ZADD", keys_.jobs_all(),
                 std::to_string(sat_sub(0, job.created_at)), id});
  if (job.debounce_key) {
    out.push_back({"ZADD", keys_.debounce(job.namespace_, *job.debounce_key),
                   std::to_string(job.created_at), id});
  }
  for (const std::string& dep : deps) {
    out.push_back({"SADD", keys_.depends_on(id), dep});
    out.push_back({"SADD", keys_.dependents(dep), id});
  }
  if (auto tag = notes_topic_origin(job.notes)) {
    out.push_back(
        {"SREM", keys_.sub_backlog("running", tag->first, tag->second), id});
    out.push_back({"ZADD",
                   keys_.sub_backlog("pending", tag->first, tag->second),
                   std::to_string(job.created_at), id});
  }
}

Result<std::vector<Job>> RedisBackend::write_new_jobs(
    std::vector<NewJob> requests) const {
  for (const NewJob& request : requests) TOVRIN_TRY(check_request(request));
  std::vector<std::string> chosen_ids;
  for (const NewJob& request : requests) {
    if (request.id) chosen_ids.push_back(*request.id);
  }
  const std::int64_t at = now();
  std::vector<std::pair<Job, std::vector<std::string>>> built =
      jobs_from_requests(std::move(requests));
  std::vector<Job> jobs;
  jobs.reserve(built.size());
  for (auto& [job, deps] : built) {
    job.created_at = at;
    jobs.push_back(job);
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  const auto batch = jobs_index(jobs);
  // Dependencies outside the batch are watched from their check to the
  // write: a cancel landing in between aborts the write, and the next
  // attempt sees the cancelled dependency, so the cancel's cascade never
  // misses a Pending dependent written after it read the dependents. A
  // chosen id is watched the same way from its check.
  Argv watched = {"WATCH"};
  for (const auto& [job, deps] : built) {
    for (const std::string& dep : deps) {
      if (!batch.contains({dep, job.namespace_})) {
        watched.push_back(keys_.job(dep));
      }
    }
  }
  for (const std::string& id : chosen_ids) watched.push_back(keys_.job(id));
  auto check_dependencies = [&]() -> Status {
    if (watched.size() > 1) {
      TOVRIN_TRY(conn->command(watched));
      conn->set_watching(true);  // a refusal below returns it still watching
    }
    for (const std::string& id : chosen_ids) {
      TOVRIN_ASSIGN_OR_RETURN(Reply taken,
                              conn->command({"EXISTS", keys_.job(id)}));
      TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, taken.as_int());
      if (n != 0) return CoreError::storage("job id already taken: " + id);
    }
    for (const auto& [job, deps] : built) {
      for (const std::string& dep : deps) {
        if (batch.contains({dep, job.namespace_})) continue;
        TOVRIN_TRY(check_dependency(*conn, dep, job.namespace_));
      }
    }
    return ok_status();
  };
  if (jobs.empty()) return jobs;
  // A unique key stays unique on every path: a key held by a live job, or
  // given twice in one batch, refuses the whole call. The pointers are
  // watched from the check to the write.
  std::vector<std::string> unique_keys;
  for (const Job& job : jobs) {
    if (job.unique_key) {
      unique_keys.push_back(keys_.unique(job.namespace_, *job.unique_key));
    }
  }
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_TRY(check_dependencies());
    if (!unique_keys.empty()) TOVRIN_TRY(held_unique_keys(*conn, unique_keys));
    std::vector<Argv> commands;
    commands.reserve(built.size() * 8);
    for (const auto& [job, deps] : built) {
      append_new_job(commands, job, deps);
      if (job.unique_key) {
        commands.push_back(
            {"SET", keys_.unique(job.namespace_, *job.unique_key), job.id});
      }
    }
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<Reply>> done,
                            conn->transaction(commands));
    if (done) return jobs;
    // A watched pointer or dependency changed between the check and the
    // write.
  }
  return CoreError::redis(
      "enqueue kept meeting concurrent unique-key or dependency "
      "changes; gave up after " +
      std::to_string(kCasAttempts) + " attempts");
}

Status RedisBackend::held_unique_keys(
    RedisConnection& conn, const std::vector<std::string>& unique_keys) const {
  std::set<std::string> seen;
  for (const std::string& k : unique_keys) {
    if (!seen.insert(k).second) {
      return CoreError::storage("unique key given twice in one enqueue: " + k);
    }
  }
  Argv watch = {"WATCH"};
  watch.insert(watch.end(), unique_keys.begin(), unique_keys.end());
  TOVRIN_TRY(conn.command(watch));
  conn.set_watching(true);
  Argv mget = {"MGET"};
  mget.insert(mget.end(), unique_keys.begin(), unique_keys.end());
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command(mget));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> holders,
                          r.as_optional_texts());
  // The holders are judged by their status: a large one is looked at by
  // its ends, so its payload stays in the server.
  Argv holder_keys;
  std::vector<std::size_t> held;
  for (std::size_t i = 0; i < holders.size() && i < unique_keys.size(); ++i) {
    if (!holders[i]) continue;
    holder_keys.push_back(keys_.job(*holders[i]));
    held.push_back(i);
  }
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<Job>> jobs,
                          read_job_fields(conn, std::move(holder_keys)));
  for (std::size_t j = 0; j < held.size() && j < jobs.size(); ++j) {
    if (jobs[j] && (jobs[j]->status == JobStatus::kPending ||
                    jobs[j]->status == JobStatus::kRunning)) {
      return CoreError::storage("unique key " + unique_keys[held[j]] +
                                " is held by live job " + *holders[held[j]]);
    }
  }
  return ok_status();
}

Result<Job> RedisBackend::enqueue(NewJob request) const {
  std::vector<NewJob> one;
  one.push_back(std::move(request));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> jobs,
                          write_new_jobs(std::move(one)));
  return std::move(jobs.front());
}

Result<std::vector<Job>> RedisBackend::enqueue_batch(
    std::vector<NewJob> requests) const {
  return write_new_jobs(std::move(requests));
}

}  // namespace tovrin::storage::redis_backend
