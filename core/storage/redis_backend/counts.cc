// SPDX-License-Identifier: Apache-2.0
// Job counts on Redis. Without a namespace they are set cardinalities and
// intersections counted on the server; with one, the documents of the
// candidate ids are read (in batches) and counted here, since only the
// documents carry the namespace. Live and archived counts of a status are
// added.
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"

namespace tovrin::storage::redis_backend {

namespace {

constexpr std::size_t kCountBatch = 500;
constexpr JobStatus kStatuses[] = {JobStatus::kPending,  JobStatus::kRunning,
                                   JobStatus::kComplete, JobStatus::kFailed,
                                   JobStatus::kDead,     JobStatus::kCancelled};

void add(QueueStats& stats, JobStatus status, std::int64_t n) {
  switch (status) {
    case JobStatus::kPending: stats.pending += n; break;
    case JobStatus::kRunning: stats.running += n; break;
    case JobStatus::kComplete: stats.completed += n; break;
    case JobStatus::kFailed: stats.failed += n; break;
    case JobStatus::kDead: stats.dead += n; break;
    case JobStatus::kCancelled: stats.cancelled += n; break;
  }
}

// Every member of a sorted set.
Result<std::vector<std::string>> all_of(RedisConnection& conn,
                                        const std::string& key) {
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command({"ZRANGE", key, "0", "-1"}));
  return r.as_texts();
}

}  // namespace

Result<QueueStats> RedisBackend::count_docs(
    RedisConnection& conn, const std::vector<std::string>& doc_keys,
    const std::optional<std::string>& ns) const {
  QueueStats stats;
  for (std::size_t at = 0; at < doc_keys.size(); at += kCountBatch) {
    Argv mget{"MGET"};
    for (std::size_t i = at; i < doc_keys.size() && i < at + kCountBatch; ++i) {
      mget.push_back(doc_keys[i]);
    }
    TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command(mget));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> texts,
                            r.as_optional_texts());
    for (const std::optional<std::string>& text : texts) {
      if (!text) continue;  // deleted since the ids were read
      TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(*text));
      if (in_namespace(job, ns)) add(stats, job.status, 1);
    }
  }
  return stats;
}

Result<QueueStats> RedisBackend::queue_stats(
    RedisConnection& conn, const std::optional<std::string>& queue,
    const std::optional<std::string>& ns) const {
  if (ns) {
    std::vector<std::string> doc_keys;
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<std::string> live,
        queue ? members(conn, keys_.by_queue(*queue))
              : all_of(conn, keys_.jobs_all()));
    for (const std::string& id : live) doc_keys.push_back(keys_.job(id));
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<std::string> archived,
        queue ? members(conn, keys_.archived_by_queue(*queue))
              : all_of(conn, keys_.archived_all()));
    for (const std::string& id : archived) doc_keys.push_back(keys_.archived(id));
    return count_docs(conn, doc_keys, ns);
  }
  std::vector<Argv> counts;
  for (JobStatus s : kStatuses) {
    if (queue) {
      counts.push_back({"SINTERCARD", "2", keys_.by_queue(*queue), keys_.status_set(s)});
      counts.push_back({"SINTERCARD", "2", keys_.archived_by_queue(*queue),
                        keys_.archived_status_set(s)});
    } else {
      counts.push_back({"SCARD", keys_.status_set(s)});
      counts.push_back({"SCARD", keys_.archived_status_set(s)});
    }
  }
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn.pipeline(counts));
  QueueStats stats;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, replies[i].as_int());
    add(stats, kStatuses[i / 2], n);
  }
  return stats;
}

Result<QueueStats> RedisBackend::stats(const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return queue_stats(*conn, std::nullopt, ns);
}

Result<QueueStats> RedisBackend::stats_by_queue(
    const std::string& queue, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return queue_stats(*conn, queue, ns);
}

Result<std::int64_t> RedisBackend::count_running_by_task(
    const std::string& task_name, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  if (!ns) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, conn->command({"SINTERCARD", "2", keys_.by_task(task_name),
                                keys_.status_set(JobStatus::kRunning)}));
    return r.as_int();
  }
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn->command({"SINTER", keys_.by_task(task_name),
                                         keys_.status_set(JobStatus::kRunning)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  std::vector<std::string> doc_keys;
  for (const std::string& id : ids) doc_keys.push_back(keys_.job(id));
  TOVRIN_ASSIGN_OR_RETURN(QueueStats counted, count_docs(*conn, doc_keys, ns));
  return counted.running;
}

Result<std::int64_t> RedisBackend::count_pending_by_queue(
    const std::string& queue) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"SINTERCARD", "2", keys_.by_queue(queue),
                              keys_.status_set(JobStatus::kPending)}));
  return r.as_int();
}

}  // namespace tovrin::storage::redis_backend
