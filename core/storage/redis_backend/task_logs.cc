// SPDX-License-Identifier: Apache-2.0
// Task log lines on Redis: one JSON document per line, indexed by time in
// logs:all and per job in logs:by_job:{job}. Writes are plain pipelines;
// a line over the server's argument limit is cut to fit, with a warning
// (a log line never fails its task). Readers skip ids whose document is
// gone and never return the namespace.
#include <algorithm>
#include <optional>
#include <string>

#include "core/failure_text.h"
#include "core/log.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/history_util.h"
#include "core/uuid7.h"

namespace tovrin::storage::redis_backend {

namespace {

constexpr const char* kLogTarget = "tovrin_core::storage";

bool matches(const LogEntry& line, const std::optional<std::string>& task_name,
             const std::optional<std::string>& level,
             const std::optional<std::string>& ns) {
  return (!task_name || line.task_name == *task_name) &&
         (!level || line.level == *level) && (!ns || line.namespace_ == ns);
}

// The document of `line`, cut to at most `limit` bytes: its message cut
// (failure_text.h), and its extra dropped when even an empty message leaves
// no room for it. None when nothing of the line fits. Cannot fail.
std::optional<std::string> fitted_document(LogEntry& line,
                                           std::uint64_t limit) {
  const std::string message = std::move(line.message);
  line.message.clear();
  std::string doc = json::encode(line);
  if (doc.size() > limit && line.extra) {
    line.extra.reset();
    doc = json::encode(line);
  }
  if (doc.size() > limit) return std::nullopt;
  // A byte of the message takes at least one in the document, so a budget
  // short of the room by the overshoot fits the next time or soon after.
  std::size_t budget = static_cast<std::size_t>(limit - doc.size());
  for (;;) {
    line.message = bound_text(message, budget);
    doc = json::encode(line);
    if (doc.size() <= limit) return doc;
    const std::size_t over = doc.size() - static_cast<std::size_t>(limit);
    budget = budget > over ? budget - over : 0;
  }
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
  std::string doc = json::encode(l);
  if (doc.size() > max_document_bytes_) {
    // A log line never fails its task: one larger than the server takes is
    // cut to fit, or dropped when even the rest of it does not fit.
    const std::size_t whole = doc.size();
    std::optional<std::string> fitted = fitted_document(l, max_document_bytes_);
    TOVRIN_LOG_WARN(
        kLogTarget,
        "task log line of job " + job_id + " is " + std::to_string(whole) +
            " bytes, over the Redis server's proto-max-bulk-len of " +
            std::to_string(max_document_bytes_) + " bytes: " +
            (fitted ? "stored cut to " + std::to_string(fitted->size()) +
                          " bytes" + (extra && !l.extra ? ", without its extra" : "")
                    : std::string("dropped")));
    if (!fitted) return ok_status();
    doc = std::move(*fitted);
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_TRY(conn->pipeline({{"SET", keys_.log(l.id), std::move(doc)},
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
