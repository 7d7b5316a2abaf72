// SPDX-License-Identifier: Apache-2.0
// Job listings, per-queue statistics and dependency lists on Redis.
//
// Redis has no query engine: a listing gathers candidate ids from the
// index sets (one status set, or every live then every archived job),
// reads their documents in MGET batches, and filters, orders and pages in
// memory. Listed jobs carry no payload and no result. The reads are not a
// snapshot: a job archived between the two index reads may show twice.
// The per-queue statistics find the queues by their index keys and count
// each as counts.cc does.
#include <algorithm>
#include <map>
#include <set>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"

namespace tovrin::storage::redis_backend {

namespace {

constexpr std::size_t kBatch = 500;
constexpr const char* kScanCount = "100";

bool live_status(JobStatus s) {
  return s == JobStatus::kPending || s == JobStatus::kRunning;
}

bool contains(const std::optional<std::string>& text,
              const std::optional<std::string>& needle) {
  if (!needle) return true;
  return text && text->find(*needle) != std::string::npos;
}

bool matches(const Job& job, const JobFilter& f) {
  if (f.status && status_code(job.status) != *f.status) return false;
  if (f.queue && job.queue != *f.queue) return false;
  if (f.task_name && job.task_name != *f.task_name) return false;
  if (!contains(job.metadata, f.metadata_like)) return false;
  if (!contains(job.error, f.error_like)) return false;
  if (f.created_after && job.created_at < *f.created_after) return false;
  if (f.created_before && job.created_at > *f.created_before) return false;
  return in_namespace(job, f.ns);
}

// Every SCAN match of `prefix` followed by anything, with the prefix cut.
Result<std::vector<std::string>> scan_suffixes(RedisConnection& conn,
                                               const std::string& prefix) {
  const std::string pattern = glob_escaped(prefix) + "*";
  std::vector<std::string> out;
  std::string cursor = "0";
  do {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply page,
        conn.command({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount}));
    if (page.type != Reply::Type::kArray || page.elements.size() != 2) {
      return CoreError::redis("unexpected reply of SCAN");
    }
    TOVRIN_ASSIGN_OR_RETURN(cursor, page.elements[0].as_text());
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> keys,
                            page.elements[1].as_texts());
    for (std::string& key : keys) {
      if (key.starts_with(prefix)) out.push_back(key.substr(prefix.size()));
    }
  } while (cursor != "0");
  return out;
}

}  // namespace

Result<std::vector<Job>> RedisBackend::load_listed(
    RedisConnection& conn, const std::vector<std::string>& ids,
    bool archived) const {
  std::vector<Job> out;
  out.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += kBatch) {
    Argv mget{"MGET"};
    for (std::size_t i = at; i < ids.size() && i < at + kBatch; ++i) {
      mget.push_back(archived ? keys_.archived(ids[i]) : keys_.job(ids[i]));
    }
    TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command(mget));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> texts,
                            r.as_optional_texts());
    for (const std::optional<std::string>& text : texts) {
      if (!text) continue;  // gone since the index was read
      TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(*text));
      job.payload.clear();
      job.result.reset();
      if (archived) job.debounce_key.reset();
      out.push_back(std::move(job));
    }
  }
  return out;
}

Result<std::vector<Job>> RedisBackend::gather_filtered(
    const JobFilter& filter) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::vector<Job> jobs;
  if (filter.status) {
    if (*filter.status < 0 || *filter.status > 5) return jobs;
    const JobStatus s = status_from_code(*filter.status);
    const bool live = live_status(s);
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<std::string> ids,
        members(*conn,
                live ? keys_.status_set(s) : keys_.archived_status_set(s)));
    TOVRIN_ASSIGN_OR_RETURN(jobs, load_listed(*conn, ids, !live));
  } else {
    for (bool archived : {false, true}) {
      TOVRIN_ASSIGN_OR_RETURN(
          Reply r,
          conn->command({"ZRANGE",
                         archived ? keys_.archived_all() : keys_.jobs_all(),
                         "0", "-1"}));
      TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
      TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> part,
                              load_listed(*conn, ids, archived));
      std::move(part.begin(), part.end(), std::back_inserter(jobs));
    }
  }
  std::erase_if(jobs, [&](const Job& j) { return !matches(j, filter); });
  return jobs;
}

Result<std::vector<Job>> RedisBackend::list_jobs_filtered(
    const JobFilter& filter, std::int64_t limit, std::int64_t offset) const {
  if (limit <= 0) return std::vector<Job>();
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> jobs, gather_filtered(filter));
  // Newest first, ties by id: the same total order as the keyset listing,
  // so an offset page does not depend on the server's set order.
  const std::int64_t start = std::max<std::int64_t>(offset, 0);
  std::vector<Job> sorted =
      jobs_sort(std::move(jobs), std::nullopt, sat_add(start, limit));
  if (start >= static_cast<std::int64_t>(sorted.size()))
    return std::vector<Job>();
  sorted.erase(sorted.begin(), sorted.begin() + start);
  return sorted;
}

Result<std::vector<Job>> RedisBackend::list_jobs_filtered_after(
    const JobFilter& filter, std::int64_t limit,
    const std::optional<JobCursor>& cursor) const {
  if (limit <= 0) return std::vector<Job>();
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> jobs, gather_filtered(filter));
  return jobs_sort(std::move(jobs), cursor, limit);
}

Result<std::map<std::string, QueueStats>> RedisBackend::stats_all_queues(
    const std::optional<std::string>& ns) const {
  std::map<std::string, QueueStats> out;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::set<std::string> queues;
  for (const std::string& prefix :
       {keys_.by_queue(""), keys_.archived_by_queue("")}) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> names,
                            scan_suffixes(*conn, prefix));
    queues.insert(names.begin(), names.end());
  }
  for (const std::string& queue : queues) {
    TOVRIN_ASSIGN_OR_RETURN(QueueStats s, queue_stats(*conn, queue, ns));
    // With a namespace, only the queues that hold some of its jobs.
    if (!ns || !(s == QueueStats{})) out.emplace(queue, s);
  }
  return out;
}

Result<std::vector<std::string>> RedisBackend::get_dependencies(
    const std::string& id, const std::optional<std::string>& ns) const {
  if (ns) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(id, ns));
    if (!job) return std::vector<std::string>();
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return members(*conn, keys_.depends_on(id));
}

}  // namespace tovrin::storage::redis_backend
