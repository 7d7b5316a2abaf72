// SPDX-License-Identifier: Apache-2.0
// The archive on Redis: its listings, the move of finished jobs that are
// still live, the purges of archived jobs and the retention preview.
//
// archived:all scores a job by its archive time (completed_at, else the
// time of the move); archived:expiry scores the jobs that carry their own
// result retention by the instant it ends. The expiry index of jobs
// archived before it existed is filled by a backfill, one ZSCAN page per
// retention purge, its progress kept in archived:expiry:cursor until
// archived:expiry:backfilled marks it done.
//
// Deleting an archived job is one script (document, indexes, dependency
// sets, its unique key while that still names it), so a reader never sees
// half a delete's indexes. A Complete job that is deleted is also taken
// out of its dependents' depends_on sets: it did complete, and a dependent
// must not wait for a document that is gone.
#include <algorithm>
#include <cmath>
#include <set>

#include "core/clock.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

constexpr std::int64_t kBatch = 500;
constexpr const char* kBatchText = "500";

// KEYS: 1 archived doc, 2 archived status set, 3 archived by_queue,
// 4 archived:all, 5 archived:expiry, 6 depends_on, 7 dependents,
// 8 job_errors, 9 unique key or the doc again.
// ARGV: 1 id, 2 '1' to delete the error records, 3 '1' when KEYS[9] is a
// unique key, 4 '1' when the job is Complete, 5 key prefix of live jobs.
// Reply: 1 deleted, 0 already gone.
const Script& delete_archived_script() {
  static const Script s(R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
if ARGV[4] == '1' then
  for _, dependent in ipairs(redis.call('SMEMBERS', KEYS[7])) do
    redis.call('SREM', ARGV[5] .. dependent .. ':depends_on', ARGV[1])
  end
end
redis.call('DEL', KEYS[1], KEYS[6], KEYS[7])
redis.call('SREM', KEYS[2], ARGV[1])
redis.call('SREM', KEYS[3], ARGV[1])
redis.call('ZREM', KEYS[4], ARGV[1])
redis.call('ZREM', KEYS[5], ARGV[1])
if ARGV[2] == '1' then redis.call('DEL', KEYS[8]) end
if ARGV[3] == '1' and redis.call('GET', KEYS[9]) == ARGV[1] then
  redis.call('DEL', KEYS[9])
end
return 1
)lua");
  return s;
}

Result<bool> delete_archived(RedisConnection& conn, const KeySpace& keys,
                             const Job& job, bool with_errors) {
  const bool unique = job.unique_key.has_value();
  Argv k = {keys.archived(job.id),
            keys.archived_status_set(job.status),
            keys.archived_by_queue(job.queue),
            keys.archived_all(),
            keys.archived_expiry(),
            keys.depends_on(job.id),
            keys.dependents(job.id),
            keys.key({"job_errors", job.id}),
            unique ? keys.unique(job.namespace_, *job.unique_key)
                   : keys.archived(job.id)};
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, run_script(conn, delete_archived_script(), k,
                          {job.id, with_errors ? "1" : "", unique ? "1" : "",
                           job.status == JobStatus::kComplete ? "1" : "",
                           keys.job("")}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  return n == 1;
}

// Whether a purge kept to `scope` may take this job.
bool in_scope(const Job& job, const PurgeScope& scope) {
  switch (scope.kind) {
    case PurgeScope::Kind::kEverything:
      return true;
    case PurgeScope::Kind::kNamespace:
      return job.namespace_ == scope.ns;
    case PurgeScope::Kind::kUnowned:
      return false;  // a job always knows its namespace
  }
  return false;
}

// completed_at + result_ttl_ms, when both are set and the sum fits.
std::optional<std::int64_t> own_expiry(const Job& job) {
  if (!job.completed_at || !job.result_ttl_ms) return std::nullopt;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(*job.completed_at, *job.result_ttl_ms, &sum)) {
    return std::nullopt;
  }
  return sum;
}

// A window-old job is due unless its own retention runs past now.
bool window_due(const Job& job, std::int64_t now) {
  if (!job.result_ttl_ms) return true;
  std::optional<std::int64_t> ends = own_expiry(job);
  return ends && *ends < now;
}

// A sorted-set score as whole milliseconds: truncated, saturating, NaN 0.
std::int64_t score_millis(const std::string& text) {
  const double v = std::strtod(text.c_str(), nullptr);
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return INT64_MAX;
  if (v <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

Result<std::vector<std::string>> texts_of(RedisConnection& conn,
                                          const Argv& argv) {
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command(argv));
  return r.as_texts();
}

// (member, score) pairs of a WITHSCORES reply.
Result<std::vector<std::pair<std::string, std::int64_t>>> scored(
    RedisConnection& conn, const Argv& argv) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> flat, texts_of(conn, argv));
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    out.emplace_back(std::move(flat[i]), score_millis(flat[i + 1]));
  }
  return out;
}

// Up to `limit` members of a sorted set in descending (score, member)
// order, strictly after `after`. The cursor need not be a member any more:
// the walk goes on from its place in that order.
Result<std::vector<std::pair<std::string, std::int64_t>>> page_after(
    RedisConnection& conn, const std::string& key,
    const std::optional<ArchivedCursor>& after, std::int64_t limit) {
  const std::string n = std::to_string(limit);
  if (!after) {
    return scored(conn, {"ZREVRANGEBYSCORE", key, "+inf", "-inf", "WITHSCORES",
                         "LIMIT", "0", n});
  }
  const std::string s = std::to_string(after->completed_at);
  TOVRIN_ASSIGN_OR_RETURN(
      auto same, scored(conn, {"ZRANGEBYSCORE", key, s, s, "WITHSCORES"}));
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (auto& m : same) {
    if (m.first < after->id) out.push_back(std::move(m));
  }
  std::reverse(out.begin(), out.end());
  if (static_cast<std::int64_t>(out.size()) >= limit) {
    out.resize(static_cast<std::size_t>(limit));
    return out;
  }
  TOVRIN_ASSIGN_OR_RETURN(
      auto lower,
      scored(
          conn,
          {"ZREVRANGEBYSCORE", key, "(" + s, "-inf", "WITHSCORES", "LIMIT", "0",
           std::to_string(limit - static_cast<std::int64_t>(out.size()))}));
  std::move(lower.begin(), lower.end(), std::back_inserter(out));
  return out;
}

Job listed(Job job) {
  job.payload.clear();
  job.result.reset();
  return job;
}

}  // namespace

// Listings -------------------------------------------------------------------

Result<std::vector<Job>> RedisBackend::list_archived(
    std::int64_t limit, std::int64_t offset,
    const std::optional<std::string>& ns) const {
  if (limit <= 0) return std::vector<Job>();
  offset = std::max<std::int64_t>(offset, 0);
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::vector<Job> out;
  if (!ns) {
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<std::string> ids,
        texts_of(*conn,
                 {"ZREVRANGEBYSCORE", keys_.archived_all(), "+inf", "-inf",
                  "LIMIT", std::to_string(offset), std::to_string(limit)}));
    TOVRIN_ASSIGN_OR_RETURN(out, load_listed(*conn, ids, /*archived=*/true));
    return out;
  }
  // Only the documents carry the namespace: walk newest first until
  // offset + limit of them are found.
  const std::int64_t wanted = sat_add(offset, limit);
  std::int64_t kept = 0;
  for (std::int64_t at = 0;; at += kBatch) {
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<std::string> ids,
        texts_of(*conn, {"ZREVRANGE", keys_.archived_all(), std::to_string(at),
                         std::to_string(at + kBatch - 1)}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> jobs,
                            load_listed(*conn, ids, /*archived=*/true));
    for (Job& job : jobs) {
      if (!in_namespace(job, ns)) continue;
      if (kept++ >= offset) out.push_back(std::move(job));
      if (kept >= wanted) return out;
    }
    if (static_cast<std::int64_t>(ids.size()) < kBatch) return out;
  }
}

Result<std::vector<Job>> RedisBackend::list_archived_after(
    std::int64_t limit, const std::optional<ArchivedCursor>& after,
    const std::optional<std::string>& ns) const {
  std::vector<Job> out;
  if (limit <= 0) return out;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::optional<ArchivedCursor> cursor = after;
  // Pages go on past dangling ids and other namespaces until the page is
  // full or the index ends; the cursor follows the index score.
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(
        auto page, page_after(*conn, keys_.archived_all(), cursor, limit));
    for (auto& [id, score] : page) {
      cursor = ArchivedCursor{score, id};
      TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                              read_archived_fields(*conn, keys_, id));
      if (!job || !in_namespace(*job, ns)) continue;
      out.push_back(listed(std::move(*job)));
      if (static_cast<std::int64_t>(out.size()) >= limit) return out;
    }
    if (static_cast<std::int64_t>(page.size()) < limit) return out;
  }
}

// The move of finished live jobs
// ------------------------------------------------

Result<std::uint64_t> RedisBackend::archive_old_jobs(
    std::int64_t cutoff) const {
  const std::int64_t at = now();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::uint64_t count = 0;
  for (JobStatus s :
       {JobStatus::kComplete, JobStatus::kDead, JobStatus::kCancelled}) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                            members(*conn, keys_.status_set(s)));
    for (const std::string& id : ids) {
      // Compare-and-write: a job that changed since it was read is read
      // again, and one that is no longer finished and old stays live.
      TOVRIN_ASSIGN_OR_RETURN(
          bool moved,
          with_fresh_job<bool>(
              *conn, keys_, id,
              [&](const std::optional<StoredJob>& read)
                  -> Result<std::optional<bool>> {
                if (!read || read->job.status != s || !read->job.completed_at ||
                    *read->job.completed_at >= cutoff) {
                  return std::optional<bool>(false);
                }
                Job same = read->job;
                TOVRIN_ASSIGN_OR_RETURN(
                    CasResult r, archive_job(*conn, keys_, *read, same, at));
                if (r == CasResult::kStale) return std::optional<bool>();
                return std::optional<bool>(r == CasResult::kWritten);
              },
              ReadForm::kFields));
      if (moved) ++count;
    }
  }
  return count;
}

// Purges
// -------------------------------------------------------------------------

Result<std::uint64_t> RedisBackend::purge_completed(std::int64_t cutoff) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  const std::string set = keys_.archived_status_set(JobStatus::kComplete);
  std::uint64_t count = 0;
  std::string cursor = "0";
  do {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply page, conn->command({"SSCAN", set, cursor, "COUNT", kBatchText}));
    if (page.type != Reply::Type::kArray || page.elements.size() != 2) {
      return CoreError::redis("unexpected reply of SSCAN");
    }
    TOVRIN_ASSIGN_OR_RETURN(cursor, page.elements[0].as_text());
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                            page.elements[1].as_texts());
    for (const std::string& id : ids) {
      TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                              read_archived_fields(*conn, keys_, id));
      if (!job || job->status != JobStatus::kComplete || !job->completed_at ||
          *job->completed_at >= cutoff) {
        continue;
      }
      TOVRIN_ASSIGN_OR_RETURN(bool deleted,
                              delete_archived(*conn, keys_, *job, true));
      if (deleted) ++count;
    }
  } while (cursor != "0");
  return count;
}

Status RedisBackend::backfill_expiry_page() const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  const std::string done_key = keys_.key({"archived", "expiry", "backfilled"});
  const std::string cursor_key = keys_.key({"archived", "expiry", "cursor"});
  TOVRIN_ASSIGN_OR_RETURN(Reply done, conn->command({"GET", done_key}));
  if (!done.is_nil()) return ok_status();
  TOVRIN_ASSIGN_OR_RETURN(Reply at, conn->command({"GET", cursor_key}));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                          at.as_optional_text());
  const std::string cursor = stored.value_or("0");
  if (cursor.empty() || !std::all_of(cursor.begin(), cursor.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return CoreError::redis("the expiry backfill cursor is not a whole number");
  }
  TOVRIN_ASSIGN_OR_RETURN(
      Reply page, conn->command({"ZSCAN", keys_.archived_all(), cursor, "COUNT",
                                 kBatchText}));
  if (page.type != Reply::Type::kArray || page.elements.size() != 2) {
    return CoreError::redis("unexpected reply of ZSCAN");
  }
  TOVRIN_ASSIGN_OR_RETURN(std::string next, page.elements[0].as_text());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> flat,
                          page.elements[1].as_texts());
  for (std::size_t i = 0; i < flat.size(); i += 2) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                            read_archived_fields(*conn, keys_, flat[i]));
    if (!job) continue;
    if (std::optional<std::int64_t> ends = own_expiry(*job)) {
      TOVRIN_TRY(conn->command(
          {"ZADD", keys_.archived_expiry(), std::to_string(*ends), job->id}));
    }
  }
  if (next == "0") {
    TOVRIN_TRY(conn->command({"SET", done_key, "1"}));
    TOVRIN_TRY(conn->command({"DEL", cursor_key}));
  } else {
    TOVRIN_TRY(conn->command({"SET", cursor_key, next}));
  }
  return ok_status();
}

Result<std::uint64_t> RedisBackend::purge_completed_with_ttl(
    std::optional<std::int64_t> window_cutoff, const PurgeScope& scope) const {
  if (scope.kind == PurgeScope::Kind::kUnowned) return std::uint64_t{0};
  TOVRIN_TRY(backfill_expiry_page());
  const std::int64_t at = std::max<std::int64_t>(now(), 0);
  std::uint64_t count = 0;
  // Own retention ended: every id read leaves the index unless it belongs
  // to another namespace, which the offset then steps over.
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    std::int64_t skipped = 0;
    for (;;) {
      TOVRIN_ASSIGN_OR_RETURN(
          std::vector<std::string> ids,
          texts_of(*conn, {"ZRANGEBYSCORE", keys_.archived_expiry(), "-inf",
                           "(" + std::to_string(at), "LIMIT",
                           std::to_string(skipped), kBatchText}));
      for (const std::string& id : ids) {
        TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                                read_archived_fields(*conn, keys_, id));
        if (!job) {
          TOVRIN_TRY(conn->command({"ZREM", keys_.archived_expiry(), id}));
          continue;
        }
        if (!in_scope(*job, scope)) {
          ++skipped;
          continue;
        }
        TOVRIN_ASSIGN_OR_RETURN(bool deleted,
                                delete_archived(*conn, keys_, *job, false));
        if (deleted) ++count;
      }
      if (static_cast<std::int64_t>(ids.size()) < kBatch) break;
    }
  }
  if (!window_cutoff) return count;
  // Older than the window, unless the job's own retention runs longer.
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::int64_t skipped = 0;
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<std::string> ids,
        texts_of(*conn, {"ZRANGEBYSCORE", keys_.archived_all(), "-inf",
                         "(" + std::to_string(*window_cutoff), "LIMIT",
                         std::to_string(skipped), kBatchText}));
    for (const std::string& id : ids) {
      TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                              read_archived_fields(*conn, keys_, id));
      if (!job) {
        TOVRIN_TRY(conn->command({"ZREM", keys_.archived_all(), id}));
        continue;
      }
      if (!in_scope(*job, scope) || !window_due(*job, at)) {
        ++skipped;
        continue;
      }
      TOVRIN_ASSIGN_OR_RETURN(bool deleted,
                              delete_archived(*conn, keys_, *job, false));
      if (deleted) ++count;
    }
    if (static_cast<std::int64_t>(ids.size()) < kBatch) break;
  }
  return count;
}

// The retention preview
// ----------------------------------------------------------

Result<std::uint64_t> RedisBackend::archived_expiry_scan(
    std::optional<std::int64_t> window_cutoff, std::int64_t at) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::set<std::string> expired;
  for (std::int64_t offset = 0;; offset += kBatch) {
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<std::string> ids,
        texts_of(*conn, {"ZRANGEBYSCORE", keys_.archived_expiry(), "-inf",
                         "(" + std::to_string(at), "LIMIT",
                         std::to_string(offset), kBatchText}));
    expired.insert(ids.begin(), ids.end());
    if (static_cast<std::int64_t>(ids.size()) < kBatch) break;
  }
  std::uint64_t count = expired.size();
  if (!window_cutoff) return count;
  for (std::int64_t offset = 0;; offset += kBatch) {
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<std::string> ids,
        texts_of(*conn, {"ZRANGEBYSCORE", keys_.archived_all(), "-inf",
                         "(" + std::to_string(*window_cutoff), "LIMIT",
                         std::to_string(offset), kBatchText}));
    for (const std::string& id : ids) {
      if (expired.count(id) != 0) continue;
      TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                              read_archived_fields(*conn, keys_, id));
      if (job && window_due(*job, at)) ++count;
    }
    if (static_cast<std::int64_t>(ids.size()) < kBatch) break;
  }
  return count;
}

}  // namespace tovrin::storage::redis_backend
