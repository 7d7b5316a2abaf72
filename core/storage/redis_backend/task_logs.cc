// SPDX-License-Identifier: Apache-2.0
// Task log lines on Redis: one JSON document per line, indexed by time in
// logs:all and per job in logs:by_job:{job}. Writes are plain pipelines;
// readers skip ids whose document is gone and never return the namespace.
#include <algorithm>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/history_util.h"
#include "core/uuid7.h"

namespace tovrin::storage::redis_backend {

namespace {

bool matches(const LogEntry& line, const std::optional<std::string>& task_name,
             const std::optional<std::string>& level,
             const std::optional<std::string>& ns) {
  return (!task_name || line.task_name == *task_name) &&
         (!level || line.level == *level) && (!ns || line.namespace_ == ns);
}

}  // namespace

Status RedisBackend::write_task_log(
    const std::string& job_id, const std::string& task_name,
    const std::string& level, const std::string& message,
    const std::optional<std::string>& extra,
    const std::optional<std::string>& ns) const {
  LogEntry l;
  l.id = new_uuid_v7();
  l.job_id = job_id;
  l.task_name = task_name;
  l.level = level;
  l.message = message;
  l.extra = extra;
  l.logged_at = now();
  l.namespace_ = ns;
  const std::string score = std::to_string(l.logged_at);
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_TRY(conn->pipeline({{"SET", keys_.log(l.id), json::encode(l)},
                             {"ZADD", keys_.logs_by_job(job_id), score, l.id},
                             {"ZADD", keys_.logs_all(), score, l.id}}));
  return ok_status();
}

Result<std::vector<LogEntry>> RedisBackend::get_task_logs(
    const std::string& job_id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"ZRANGEBYSCORE", keys_.logs_by_job(job_id),
                              "-inf", "+inf"}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::optional<LogEntry>> docs,
      read_docs<LogEntry>(
          *conn, ids, [&](const std::string& id) { return keys_.log(id); }));
  std::vector<LogEntry> out;
  for (auto& doc : docs) {
    if (!doc || !matches(*doc, std::nullopt, std::nullopt, ns)) continue;
    doc->namespace_.reset();
    out.push_back(std::move(*doc));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LogEntry& a, const LogEntry& b) {
                     return a.logged_at < b.logged_at;
                   });
  return out;
}

Result<std::vector<LogEntry>> RedisBackend::query_task_logs(
    const std::optional<std::string>& task_name,
    const std::optional<std::string>& level, std::int64_t since,
    std::int64_t limit, const std::optional<std::string>& ns) const {
  std::vector<LogEntry> out;
  if (limit == 0) return out;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  const auto key_of = [&](const std::string& id) { return keys_.log(id); };
  const bool filtered = task_name || level || ns;
  // Unfiltered, the index gives exactly the lines wanted; filtered, pages
  // of the index are read until enough lines match.
  const std::int64_t page =
      filtered ? static_cast<std::int64_t>(kHistoryBatch) : limit;
  std::int64_t offset = 0;
  for (;;) {
    Argv range = {"ZREVRANGEBYSCORE", keys_.logs_all(), "+inf",
                  std::to_string(since)};
    if (page > 0) {
      range.insert(range.end(),
                   {"LIMIT", std::to_string(offset), std::to_string(page)});
    }
    TOVRIN_ASSIGN_OR_RETURN(Reply r, conn->command(range));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<LogEntry>> docs,
                            read_docs<LogEntry>(*conn, ids, key_of));
    for (auto& doc : docs) {
      if (!doc || !matches(*doc, task_name, level, ns)) continue;
      doc->namespace_.reset();
      out.push_back(std::move(*doc));
      if (limit > 0 && static_cast<std::int64_t>(out.size()) == limit) {
        return out;
      }
    }
    if (!filtered || page <= 0 ||
        static_cast<std::int64_t>(ids.size()) < page) {
      return out;
    }
    offset += page;
  }
}

Result<std::uint64_t> RedisBackend::purge_task_logs(
    std::int64_t cutoff, const PurgeScope& scope) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return purge_indexed<LogEntry>(
      *conn, keys_.logs_all(), cutoff, scope,
      [&](const std::string& id) { return keys_.log(id); },
      [](const LogEntry& l) { return l.namespace_; },
      [&](const std::string& id, const LogEntry* l, std::vector<Argv>& out) {
        if (l) out.push_back({"ZREM", keys_.logs_by_job(l->job_id), id});
      });
}

Result<std::uint64_t> RedisBackend::count_task_logs(std::int64_t cutoff) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn->command({"ZCOUNT", keys_.logs_all(), "-inf",
                                         std::to_string(cutoff)}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  return static_cast<std::uint64_t>(n);
}

}  // namespace tovrin::storage::redis_backend
