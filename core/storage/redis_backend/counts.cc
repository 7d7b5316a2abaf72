// SPDX-License-Identifier: Apache-2.0
// Job counts on Redis, live and archived counts of a status added. Without
// a namespace they are set cardinalities and intersections counted on the
// server. With one, only the documents carry the namespace: the ids of
// each status set (of the queue's or the task's jobs) are counted on the
// server by a script that looks at the last bytes of each document alone,
// so no document, and no payload, is read whole or leaves the server (one
// 60 MB job of another namespace sent 216 MB of text to every count).
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/document_edit.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// Documents per script call: the server's work for one is bounded.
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

// KEYS: job document keys. ARGV: 1 a namespace. Reply: how many of the
// documents are jobs of the namespace, and the positions in KEYS (from 1)
// of those whose last bytes do not show their namespace. Absent documents
// count nowhere.
const Script& namespace_count_script() {
  static const Script s(job_namespace_lua() + R"lua(
local n, unshown = 0, {}
for i, key in ipairs(KEYS) do
  local shown, ns = job_namespace(key)
  if shown == false then
    unshown[#unshown + 1] = i
  elseif shown and ns == ARGV[1] then
    n = n + 1
  end
end
return {n, unshown}
)lua");
  return s;
}

// How many of `ids`, whose documents are at `doc_prefix` followed by the
// id, are jobs of the namespace `ns`; missing documents are skipped. A
// document whose last bytes do not show its namespace is read as the
// listings read jobs (read_job_fields: a large one by its ends); the json
// error when it does not decode.
Result<std::int64_t> count_in_namespace(RedisConnection& conn,
                                        const std::string& doc_prefix,
                                        const std::vector<std::string>& ids,
                                        const std::string& ns) {
  auto unexpected = [] {
    return CoreError::redis("unexpected reply of the namespace count");
  };
  std::int64_t count = 0;
  for (std::size_t at = 0; at < ids.size(); at += kCountBatch) {
    Argv keys;
    for (std::size_t i = at; i < ids.size() && i < at + kCountBatch; ++i) {
      keys.push_back(doc_prefix + ids[i]);
    }
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, run_script(conn, namespace_count_script(), keys, {ns}));
    if (r.type != Reply::Type::kArray || r.elements.size() != 2 ||
        r.elements[1].type != Reply::Type::kArray) {
      return unexpected();
    }
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.elements[0].as_int());
    count += n;
    Argv unshown;
    for (const Reply& e : r.elements[1].elements) {
      TOVRIN_ASSIGN_OR_RETURN(std::int64_t i, e.as_int());
      if (i < 1 || static_cast<std::size_t>(i) > keys.size()) {
        return unexpected();
      }
      unshown.push_back(keys[static_cast<std::size_t>(i) - 1]);
    }
    if (unshown.empty()) continue;
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<Job>> jobs,
                            read_job_fields(conn, std::move(unshown)));
    for (const std::optional<Job>& job : jobs) {
      if (job && in_namespace(*job, ns)) ++count;
    }
  }
  return count;
}

}  // namespace

Result<QueueStats> RedisBackend::queue_stats(
    RedisConnection& conn, const std::optional<std::string>& queue,
    const std::optional<std::string>& ns) const {
  // Per status, its live then its archived jobs (of the queue): their
  // number, or with a namespace their ids.
  std::vector<Argv> reads;
  for (JobStatus s : kStatuses) {
    for (bool archived : {false, true}) {
      const std::string in_status =
          archived ? keys_.archived_status_set(s) : keys_.status_set(s);
      if (queue) {
        const std::string of_queue = archived
                                         ? keys_.archived_by_queue(*queue)
                                         : keys_.by_queue(*queue);
        reads.push_back(ns ? Argv{"SINTER", of_queue, in_status}
                           : Argv{"SINTERCARD", "2", of_queue, in_status});
      } else {
        reads.push_back(ns ? Argv{"SMEMBERS", in_status}
                           : Argv{"SCARD", in_status});
      }
    }
  }
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn.pipeline(reads));
  QueueStats stats;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    std::int64_t n = 0;
    if (ns) {
      TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                              replies[i].as_texts());
      const bool archived = i % 2 == 1;
      TOVRIN_ASSIGN_OR_RETURN(
          n, count_in_namespace(
                 conn, archived ? keys_.archived("") : keys_.job(""), ids,
                 *ns));
    } else {
      TOVRIN_ASSIGN_OR_RETURN(n, replies[i].as_int());
    }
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
  const std::string of_task = keys_.by_task(task_name);
  const std::string running = keys_.status_set(JobStatus::kRunning);
  if (!ns) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, conn->command({"SINTERCARD", "2", of_task, running}));
    return r.as_int();
  }
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn->command({"SINTER", of_task, running}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  return count_in_namespace(*conn, keys_.job(""), ids, *ns);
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
