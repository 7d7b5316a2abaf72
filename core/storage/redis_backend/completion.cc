// SPDX-License-Identifier: Apache-2.0
// Completing jobs on Redis: complete_job (one success) and complete_batch
// (many, one success metric each).
//
// Both run one optimistic transaction: WATCH the documents and claims of
// the jobs, read them, check every job (Running, in the namespace, and,
// for a fenced attempt, still holding its claim), then archive them all
// (and write their metrics) in one MULTI/EXEC. A batch is all or nothing:
// one superseded success fails it with nothing written, and the caller
// completes the jobs one by one. When another client touches a watched key
// the transaction is dropped and tried again, a bounded number of times.
// A unique key is released afterwards (compare-and-delete), as it is for
// an archived job's delete.
//
// Jobs this process started (started_jobs.h) skip the reads: one script
// checks that each document is still the text written at its start and
// that each fence holds, then runs the archive writes built from those
// texts. When a check fails it writes nothing, and the batch takes the
// reading path above, which answers the precise error.
#include <set>

#include "core/options/notes.h"
#include "core/records/metric.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/merged_writes.h"
#include "core/storage/redis_backend/script.h"
#include "core/uuid7.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: 1 unique pointer. ARGV: 1 holder id. Deletes the pointer only
// while it names this holder.
const Script& release_unique_script() {
  static const Script s(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)lua");
  return s;
}

// The claim value is "owner:claimed_at.epoch". A missing claim passes only
// a fence without an epoch; a present one must name the owner and, when
// both sides carry one, the epoch.
bool claim_holds(const std::optional<std::string>& claim,
                 const ClaimFence& fence) {
  if (!claim) return !fence.epoch.has_value();
  const std::size_t colon = claim->rfind(':');
  const std::string owner =
      colon == std::string::npos ? *claim : claim->substr(0, colon);
  if (owner != fence.owner) return false;
  if (colon == std::string::npos || !fence.epoch) return true;
  const std::size_t dot = claim->find('.', colon);
  if (dot == std::string::npos) return true;
  return claim->substr(dot + 1) == std::to_string(*fence.epoch);
}

// KEYS: per job its job key and its exec_claim key. ARGV: 1 the number of
// jobs, then four per job: the text expected, '1' when fenced, the fence's
// owner and epoch (''), then the writes, each as its argument count and
// its arguments. 1 when written; 0, with nothing written, when a document
// changed or a fence does not hold (the claim as claim_holds reads it).
const Script& checked_archive_script() {
  static const Script s(R"lua(
local n = tonumber(ARGV[1])
for i = 1, n do
  local a = 2 + (i - 1) * 4
  if redis.call('GET', KEYS[2 * i - 1]) ~= ARGV[a] then return 0 end
  if ARGV[a + 1] == '1' then
    local claim = redis.call('GET', KEYS[2 * i])
    if not claim then
      if ARGV[a + 3] ~= '' then return 0 end
    else
      local owner = string.match(claim, '^(.*):') or claim
      if owner ~= ARGV[a + 2] then return 0 end
      if ARGV[a + 3] ~= '' and owner ~= claim then
        local rest = string.sub(claim, #owner + 2)
        local dot = string.find(rest, '.', 1, true)
        if dot and string.sub(rest, dot + 1) ~= ARGV[a + 3] then return 0 end
      end
    end
  end
end
local p = 2 + n * 4
while p <= #ARGV do
  local count = tonumber(ARGV[p])
  redis.call(unpack(ARGV, p + 1, p + count))
  p = p + count + 1
end
return 1
)lua");
  return s;
}

// Lua's unpack of one write's arguments stays well inside its stack.
constexpr std::size_t kMaxWriteArgs = 4'000;

}  // namespace

Result<bool> RedisBackend::archive_started(
    RedisConnection& conn, const std::vector<CompletedJob>& items,
    const std::optional<std::string>& ns, bool record_metrics) const {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const CompletedJob& item : items) ids.push_back(item.job_id);
  std::vector<std::optional<StoredJob>> cached = started_.take(ids);
  const std::int64_t at = now();
  Argv k;
  Argv a;
  k.reserve(items.size() * 2);
  a.reserve(1 + items.size() * 4);
  a.push_back(std::to_string(items.size()));
  FoldedWrites writes;
  std::vector<const Job*> unique_holders;
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const CompletedJob& item = items[i];
    if (!cached[i] || !seen.insert(item.job_id).second) return false;
    Job& job = cached[i]->job;
    if (job.status != JobStatus::kRunning || !in_namespace(job, ns)) {
      return false;
    }
    if (item.fence && job.retry_count != item.fence->attempt) return false;
    k.push_back(keys_.job(item.job_id));
    k.push_back(keys_.exec_claim(item.job_id));
    a.push_back(std::move(cached[i]->text));
    a.push_back(item.fence ? "1" : "");
    a.push_back(item.fence ? item.fence->owner : std::string());
    a.push_back(item.fence && item.fence->epoch
                    ? std::to_string(*item.fence->epoch)
                    : std::string());
    // The copy is this batch's own: it becomes the archived form.
    job.status = JobStatus::kComplete;
    job.completed_at = at;
    job.result = item.result;
    append_archive(writes, job, JobStatus::kRunning, at);
    if (record_metrics) {
      append_metric(
          writes, MetricEntry{new_uuid_v7(), item.task_name, item.job_id,
                              item.wall_time_ns, 0, true, at, job.namespace_});
    }
    if (job.unique_key) unique_holders.push_back(&job);
  }
  for (Argv& w : writes.take(kMaxWriteArgs)) {
    a.push_back(std::to_string(w.size()));
    for (std::string& arg : w) a.push_back(std::move(arg));
  }
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          run_script(conn, checked_archive_script(), k, a));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t written, r.as_int());
  if (written != 1) return false;
  for (const Job* job : unique_holders) {
    TOVRIN_TRY(
        release_unique_key(conn, job->namespace_, *job->unique_key, job->id));
  }
  return true;
}

void RedisBackend::append_archive(FoldedWrites& out, const Job& done,
                                  JobStatus from, std::int64_t at) const {
  const std::string& id = done.id;
  const std::int64_t archived_at = done.completed_at.value_or(at);
  out.del(keys_.job(id));
  out.member("SREM", keys_.status_set(from), id);
  out.member("SREM", keys_.by_queue(done.queue), id);
  out.member("SREM", keys_.by_task(done.task_name), id);
  out.member("ZREM", keys_.jobs_all(), id);
  // A job that started left its queue's pending set then.
  if (from == JobStatus::kPending) {
    out.member("ZREM", keys_.queue_pending(done.queue), id);
  }
  if (done.debounce_key) {
    out.member("ZREM", keys_.debounce(done.namespace_, *done.debounce_key), id);
  }
  out.del(keys_.job_steps(id));
  out.del(keys_.exec_claim(id));
  out.member("ZREM", keys_.exec_claims_by_time(), id);
  out.member("SREM", keys_.cancel_requested(), id);
  out.set(keys_.archived(id), json::encode(done));
  out.member("SADD", keys_.archived_status_set(done.status), id);
  out.member("SADD", keys_.archived_by_queue(done.queue), id);
  out.scored(keys_.archived_all(), std::to_string(archived_at), id);
  if (done.result_ttl_ms) {
    // Left out when the expiry would not fit.
    if (*done.result_ttl_ms <= 0 ||
        archived_at <= INT64_MAX - *done.result_ttl_ms) {
      out.scored(keys_.archived_expiry(),
                 std::to_string(archived_at + *done.result_ttl_ms), id);
    }
  }
  if (auto tag = notes_topic_origin(done.notes)) {
    out.member("ZREM", keys_.sub_backlog("pending", tag->first, tag->second),
               id);
    out.member("SREM", keys_.sub_backlog("running", tag->first, tag->second),
               id);
    if (done.status == JobStatus::kDead) {
      out.member("SADD", keys_.sub_backlog("dead", tag->first, tag->second),
                 id);
    }
  }
}

Status RedisBackend::release_unique_key(RedisConnection& conn,
                                        const std::optional<std::string>& ns,
                                        const std::string& unique_key,
                                        const std::string& job_id) const {
  TOVRIN_TRY(run_script(conn, release_unique_script(),
                        {keys_.unique(ns, unique_key)}, {job_id}));
  return ok_status();
}

Status RedisBackend::finish_successes(const std::vector<CompletedJob>& items,
                                      const std::optional<std::string>& ns,
                                      bool record_metrics) const {
  if (items.empty()) return ok_status();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(bool archived,
                          archive_started(*conn, items, ns, record_metrics));
  if (archived) return ok_status();
  Argv watch = {"WATCH"};
  Argv get_docs = {"MGET"};
  Argv get_claims = {"MGET"};
  for (const CompletedJob& item : items) {
    watch.push_back(keys_.job(item.job_id));
    watch.push_back(keys_.exec_claim(item.job_id));
    get_docs.push_back(keys_.job(item.job_id));
    get_claims.push_back(keys_.exec_claim(item.job_id));
  }
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    const std::int64_t at = now();
    TOVRIN_TRY(conn->command(watch));
    conn->set_watching(true);
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<Reply> reads,
        conn->pipeline(std::vector<Argv>{get_docs, get_claims}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> docs,
                            reads[0].as_optional_texts());
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> claims,
                            reads[1].as_optional_texts());
    if (docs.size() != items.size() || claims.size() != items.size()) {
      return CoreError::redis("MGET answered the wrong number of values");
    }
    FoldedWrites writes;
    std::vector<Job> finished;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const CompletedJob& item = items[i];
      std::optional<Job> job;
      // A job named again is archived by its first mention.
      if (docs[i] && seen.insert(item.job_id).second) {
        TOVRIN_ASSIGN_OR_RETURN(job, json::decode<Job>(*docs[i]));
      }
      if (item.fence) {
        const ClaimFence& f = *item.fence;
        if (!job || job->status != JobStatus::kRunning ||
            job->retry_count != f.attempt || !in_namespace(*job, ns) ||
            !claim_holds(claims[i], f)) {
          return CoreError::claim_lost(item.job_id);
        }
      }
      if (!job || !in_namespace(*job, ns) ||
          job->status != JobStatus::kRunning) {
        return CoreError::job_not_found(item.job_id);
      }
      Job done = std::move(*job);
      done.status = JobStatus::kComplete;
      done.completed_at = at;
      done.result = item.result;
      append_archive(writes, done, JobStatus::kRunning, at);
      if (record_metrics) {
        MetricEntry m{new_uuid_v7(),
                      item.task_name,
                      item.job_id,
                      item.wall_time_ns,
                      0,
                      true,
                      at,
                      done.namespace_};
        append_metric(writes, m);
      }
      finished.push_back(std::move(done));
    }
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<Reply>> exec,
                            conn->transaction(writes.take()));
    if (!exec) continue;  // a watched key changed: read again
    for (const Job& job : finished) {
      if (job.unique_key) {
        TOVRIN_TRY(
            release_unique_key(*conn, job.namespace_, *job.unique_key, job.id));
      }
    }
    return ok_status();
  }
  return CoreError::redis(
      "completion kept meeting concurrent changes; gave "
      "up after " +
      std::to_string(kCasAttempts) + " attempts");
}

Status RedisBackend::complete_job(
    const std::string& id, std::optional<Bytes> result,
    const std::optional<std::string>& ns,
    const std::optional<ClaimFence>& fence) const {
  std::vector<CompletedJob> one;
  one.push_back(CompletedJob{id, std::string(), std::move(result), 0, fence});
  return finish_successes(one, ns, /*record_metrics=*/false);
}

Status RedisBackend::complete_batch(
    const std::vector<CompletedJob>& jobs,
    const std::optional<std::string>& ns) const {
  return finish_successes(jobs, ns, /*record_metrics=*/true);
}

}  // namespace tovrin::storage::redis_backend
