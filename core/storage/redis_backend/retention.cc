// SPDX-License-Identifier: Apache-2.0
// The retention preview, the job-error purge and the namespaces the
// elected cleanup purges one by one, on Redis.
//
// A job's error records (job_errors:{id}, a list) carry no namespace: they
// follow their job, live or archived; a list whose job is in neither is
// unowned. A list is filtered by one script, so an error recorded while the
// purge runs is never lost with the rewrite.
#include <set>

#include "core/clock.h"
#include "core/records/dead_letter.h"
#include "core/records/log_entry.h"
#include "core/records/metric.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/dead_letter_docs.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

constexpr std::size_t kMgetBatch = 500;

// KEYS: 1 the error list. ARGV: 1 cutoff, 2 '1' to write.
// Records that do not decode are dropped uncounted; records that failed
// before the cutoff are dropped and counted. Reply: the count.
const Script& job_errors_script() {
  static const Script s(R"lua(
local cutoff = tonumber(ARGV[1])
local kept, counted, dropped = {}, 0, false
for _, text in ipairs(redis.call('LRANGE', KEYS[1], 0, -1)) do
  local ok, rec = pcall(cjson.decode, text)
  if not ok or type(rec) ~= 'table' or type(rec.failed_at) ~= 'number' then
    dropped = true
  elseif rec.failed_at < cutoff then
    dropped = true
    counted = counted + 1
  else
    kept[#kept + 1] = text
  end
end
if ARGV[2] == '1' and dropped then
  redis.call('DEL', KEYS[1])
  for i = 1, #kept, 1000 do
    redis.call('RPUSH', KEYS[1], unpack(kept, i, math.min(i + 999, #kept)))
  end
end
return counted
)lua");
  return s;
}

// Every key under `prefix`, the prefix cut off.
Result<std::vector<std::string>> scan_ids(RedisConnection& conn,
                                          const std::string& prefix) {
  const std::string pattern = glob_escaped(prefix) + "*";
  std::vector<std::string> out;
  std::string cursor = "0";
  do {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply page,
        conn.command({"SCAN", cursor, "MATCH", pattern, "COUNT", "100"}));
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

// The ids of the sorted set `index`, each with `doc_prefix` before it, in
// batches of kMgetBatch.
template <class Batch>
Status each_batch(RedisConnection& conn, const std::string& index,
                  const std::string& doc_prefix, Batch batch) {
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command({"ZRANGE", index, "0", "-1"}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  for (std::size_t at = 0; at < ids.size(); at += kMgetBatch) {
    Argv keys;
    for (std::size_t i = at; i < ids.size() && i < at + kMgetBatch; ++i) {
      keys.push_back(doc_prefix + ids[i]);
    }
    TOVRIN_TRY(batch(std::move(keys)));
  }
  return ok_status();
}

// The documents at `doc_prefix` + each member of the sorted set `index`,
// in MGET batches; missing documents are skipped.
template <class Visit>
Status each_document(RedisConnection& conn, const std::string& index,
                     const std::string& doc_prefix, Visit visit) {
  return each_batch(conn, index, doc_prefix, [&](Argv keys) -> Status {
    keys.insert(keys.begin(), "MGET");
    TOVRIN_ASSIGN_OR_RETURN(Reply page, conn.command(keys));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> texts,
                            page.as_optional_texts());
    for (const std::optional<std::string>& text : texts) {
      if (text) visit(*text);
    }
    return ok_status();
  });
}

// each_document of documents that may carry a large payload (jobs, dead
// letters), each looked at without its payload's values by `look`
// (look_at_keys, look_at_entries), so a pass over them never moves a
// payload. Every pass of the cleanup read every document whole, and one of
// hundreds of megabytes held the tick loop, and every claim with it, for as
// long as it took to come.
template <class Look, class Visit>
Status each_document_ends(RedisConnection& conn, const std::string& index,
                          const std::string& doc_prefix, Look look,
                          Visit visit) {
  return each_batch(conn, index, doc_prefix, [&](Argv keys) -> Status {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<LookedAt>> docs,
                            look(conn, std::move(keys)));
    for (const std::optional<LookedAt>& doc : docs) {
      if (doc) visit(doc->text);
    }
    return ok_status();
  });
}

}  // namespace

Result<std::uint64_t> RedisBackend::job_errors_sweep(std::int64_t cutoff,
                                                     const PurgeScope& scope,
                                                     bool write) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  const std::string prefix = keys_.key({"job_errors", ""});
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                          scan_ids(*conn, prefix));
  std::uint64_t count = 0;
  for (const std::string& id : ids) {
    if (scope.kind != PurgeScope::Kind::kEverything) {
      // The owner, live or archived, judged by its fields: its payload
      // stays in the server.
      TOVRIN_ASSIGN_OR_RETURN(
          std::vector<std::optional<Job>> read,
          read_job_fields(*conn, {keys_.job(id), keys_.archived(id)}));
      std::optional<Job> owner = std::move(read[0] ? read[0] : read[1]);
      const bool ours = scope.kind == PurgeScope::Kind::kUnowned
                            ? !owner
                            : owner && owner->namespace_ == scope.ns;
      if (!ours) continue;
    }
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, run_script(*conn, job_errors_script(), {prefix + id},
                            {std::to_string(cutoff), write ? "1" : ""}));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
    count += static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  }
  return count;
}

Result<std::uint64_t> RedisBackend::purge_job_errors(
    std::int64_t cutoff, const PurgeScope& scope) const {
  return job_errors_sweep(cutoff, scope, /*write=*/true);
}

Result<RetentionCounts> RedisBackend::dry_run_retention(
    const RetentionCutoffs& cutoffs, std::int64_t now) const {
  RetentionCounts counts;
  TOVRIN_ASSIGN_OR_RETURN(counts.archived_jobs,
                          archived_expiry_scan(cutoffs.archived_jobs, now));
  TOVRIN_ASSIGN_OR_RETURN(counts.dead_letter,
                          count_dead_letters(cutoffs.dead_letter, now));
  if (cutoffs.task_logs) {
    TOVRIN_ASSIGN_OR_RETURN(counts.task_logs,
                            count_task_logs(*cutoffs.task_logs));
  }
  if (cutoffs.task_metrics) {
    TOVRIN_ASSIGN_OR_RETURN(counts.task_metrics,
                            count_metrics(*cutoffs.task_metrics));
  }
  if (cutoffs.job_errors) {
    TOVRIN_ASSIGN_OR_RETURN(
        counts.job_errors,
        job_errors_sweep(*cutoffs.job_errors, PurgeScope::everything(), false));
  }
  return counts;
}

Result<std::vector<std::string>> RedisBackend::retention_namespaces(
    std::size_t limit) const {
  std::set<std::string> found;
  auto note = [&](const std::optional<std::string>& ns) {
    if (ns) found.insert(*ns);
  };
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // Records that do not decode own no namespace here; their own readers
  // report them.
  auto decoded = [&](auto&& parsed) {
    if (parsed.ok()) {
      note(parsed->namespace_);
    } else {
      parsed.ignore_error();
    }
  };
  const auto jobs = [](RedisConnection& c, Argv k) {
    return look_at_keys(c, std::move(k));
  };
  const auto entries = [](RedisConnection& c, const Argv& k) {
    return look_at_entries(c, k);
  };
  TOVRIN_TRY(each_document_ends(
      *conn, keys_.jobs_all(), keys_.job(""), jobs,
      [&](const std::string& t) { decoded(json::decode<Job>(t)); }));
  TOVRIN_TRY(each_document_ends(
      *conn, keys_.archived_all(), keys_.archived(""), jobs,
      [&](const std::string& t) { decoded(json::decode<Job>(t)); }));
  TOVRIN_TRY(each_document_ends(
      *conn, keys_.dlq_all(), keys_.dlq(""), entries,
      [&](const std::string& t) { decoded(json::decode<DeadJobEntry>(t)); }));
  TOVRIN_TRY(each_document(
      *conn, keys_.key({"logs", "all"}), keys_.key({"log", ""}),
      [&](const std::string& t) { decoded(json::decode<LogEntry>(t)); }));
  TOVRIN_TRY(each_document(
      *conn, keys_.key({"metrics", "all"}), keys_.key({"metric", ""}),
      [&](const std::string& t) { decoded(json::decode<MetricEntry>(t)); }));
  std::vector<std::string> out(found.begin(), found.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace tovrin::storage::redis_backend
