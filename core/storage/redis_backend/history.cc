// SPDX-License-Identifier: Apache-2.0
// Execution metrics and replay history on Redis: append-only JSON
// documents indexed by time (metrics) or by the replayed job (replays).
// Writes are plain pipelines; readers skip an indexed id whose document is
// gone, and a document that does not decode fails the read.
#include <algorithm>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/history_util.h"
#include "core/uuid7.h"

namespace tovrin::storage::redis_backend {

// Builds the entry, stamps it with a fresh id and the current time, and leaves the choice of keys
// to append_metric. The writes are collected before a connection is leased, so the lease covers
// only the pipeline.
Status RedisBackend::record_metric(const std::string& task_name,
                                   const std::string& job_id,
                                   std::int64_t wall_time_ns,
                                   std::int64_t memory_bytes, bool succeeded,
                                   const std::optional<std::string>& ns) const {
  MetricEntry m;
  m.id = new_uuid_v7();
  m.task_name = task_name;
  m.job_id = job_id;
  m.wall_time_ns = wall_time_ns;
  m.memory_bytes = memory_bytes;
  m.succeeded = succeeded;
  m.recorded_at = now();
  m.namespace_ = ns;
  FoldedWrites writes;
  append_metric(writes, m);
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_TRY(conn->pipeline(writes.take()));
  return ok_status();
}

// Only queues writes and sends nothing, so a caller can put them in a larger pipeline. Both
// indexes get recorded_at as score, which is what since in get_metrics and cutoff in the purge are
// compared with.
void RedisBackend::append_metric(FoldedWrites& out,
                                 const MetricEntry& m) const {
  const std::string score = std::to_string(m.recorded_at);
  out.set(keys_.metric(m.id), json::encode(m));
  out.scored(keys_.metrics_all(), score, m.id);
  out.scored(keys_.metrics_by_task(m.task_name), score, m.id);
}

Result<std::vector<MetricEntry>> RedisBackend::get_metrics(
    const std::optional<std::string>& task_name, std::int64_t since,
    const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // Both indexes hold the same ids and scores, so a named task narrows the read without decoding
  // other tasks' metrics.
  const std::string index =
      task_name ? keys_.metrics_by_task(*task_name) : keys_.metrics_all();
  // Score bounds are inclusive: a metric recorded exactly at since is returned.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r,
      conn->command({"ZRANGEBYSCORE", index, std::to_string(since), "+inf"}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::optional<MetricEntry>> docs,
      read_docs<MetricEntry>(
          *conn, ids, [&](const std::string& id) { return keys_.metric(id); }));
  std::vector<MetricEntry> out;
  for (auto& doc : docs) {
    // With ns unset every namespace passes; with ns set, a metric that has no namespace is dropped
    // too.
    if (!doc || (ns && doc->namespace_ != ns)) continue;
    // Must come after the filter above, which still needs the namespace; callers get entries
    // without it.
    doc->namespace_.reset();
    out.push_back(std::move(*doc));
  }
  // The index answers oldest first, callers get newest first: times 5, 7, 7 become 7, 7, 5, and
  // the two equal ones keep their index order.
  std::stable_sort(out.begin(), out.end(),
                   [](const MetricEntry& a, const MetricEntry& b) {
                     return a.recorded_at > b.recorded_at;
                   });
  return out;
}

// Walks the index of all metrics, since it covers every task; purge_indexed removes the document
// and that index entry, and the last callback adds the per-task removal.
Result<std::uint64_t> RedisBackend::purge_metrics(
    std::int64_t cutoff, const PurgeScope& scope) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return purge_indexed<MetricEntry>(
      *conn, keys_.metrics_all(), cutoff, scope,
      [&](const std::string& id) { return keys_.metric(id); },
      [](const MetricEntry& m) { return m.namespace_; },
      [&](const std::string& id, const MetricEntry* m, std::vector<Argv>& out) {
        // The per-task key comes from the decoded record, so it can be built only when m is not
        // null.
        if (m) out.push_back({"ZREM", keys_.metrics_by_task(m->task_name), id});
      });
}

// Counts index entries up to and including cutoff without reading documents, so it spans all
// namespaces and can exceed what a scoped purge removes.
Result<std::uint64_t> RedisBackend::count_metrics(std::int64_t cutoff) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn->command({"ZCOUNT", keys_.metrics_all(), "-inf",
                                         std::to_string(cutoff)}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  return static_cast<std::uint64_t>(n);
}

Status RedisBackend::record_replay(
    const std::string& original_job_id, const std::string& replay_job_id,
    const std::optional<Bytes>& original_result,
    const std::optional<Bytes>& replay_result,
    const std::optional<std::string>& original_error,
    const std::optional<std::string>& replay_error) const {
  ReplayHistoryEntry r;
  r.id = new_uuid_v7();
  r.original_job_id = original_job_id;
  r.replay_job_id = replay_job_id;
  r.replayed_at = now();
  r.original_result = original_result;
  r.replay_result = replay_result;
  r.original_error = original_error;
  r.replay_error = replay_error;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // The document goes first: the server runs a pipeline in order, so a reader that finds the id in
  // the list can already find its document.
  TOVRIN_TRY(
      conn->pipeline({{"SET", keys_.replay(r.id), json::encode(r)},
                      {"RPUSH", keys_.replays_of(original_job_id), r.id}}));
  return ok_status();
}

Result<std::vector<ReplayHistoryEntry>> RedisBackend::get_replay_history(
    const std::string& original_job_id) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // 0 to -1 is the whole list. A job never replayed has no list, which reads as empty and gives an
  // empty history.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r,
      conn->command({"LRANGE", keys_.replays_of(original_job_id), "0", "-1"}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::optional<ReplayHistoryEntry>> docs,
      read_docs<ReplayHistoryEntry>(
          *conn, ids, [&](const std::string& id) { return keys_.replay(id); }));
  std::vector<ReplayHistoryEntry> out;
  for (auto& doc : docs) {
    if (doc) out.push_back(std::move(*doc));
  }
  // Oldest first, the reverse of get_metrics. List order alone is not enough, because replayed_at
  // is taken before the push: writers stamped 10 and 11 may push as 11, 10.
  std::stable_sort(
      out.begin(), out.end(),
      [](const ReplayHistoryEntry& a, const ReplayHistoryEntry& b) {
        return a.replayed_at < b.replayed_at;
      });
  return out;
}

}  // namespace tovrin::storage::redis_backend
