// SPDX-License-Identifier: Apache-2.0
// Starting jobs: the walk over one queue's pending set that both dequeue
// forms share, and the batch dequeue over several queues.
//
// The walk reads the pending ids in queue-score order a page at a time
// (one ZRANGEBYSCORE, one MGET) and starts each startable one with the start
// script, a compare-and-write of the document read: of two racing workers
// exactly one starts a job. Skipped candidates (not yet due, another
// namespace, unmet dependencies) stay in the set, so the walk pages past
// them, up to kMaxPages pages, and a due job is never starved by a long run
// of waiting ones ahead of it.
#include <algorithm>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/backlog.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: 1 job, 2 Pending set, 3 Running set, 4 queue pending, 5 debounce
// set (or a placeholder), [6.. backlog keys]. ARGV: 1 id, 2 text read,
// 3 new text, 4 '1' when KEYS[5] is the debounce set, 5 backlog slot.
const Script& start_script() {
  static const Script s(std::string(kBacklogLua) + R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
redis.call('SET', KEYS[1], ARGV[3])
redis.call('SMOVE', KEYS[2], KEYS[3], ARGV[1])
redis.call('ZREM', KEYS[4], ARGV[1])
if ARGV[4] == '1' then redis.call('ZREM', KEYS[5], ARGV[1]) end
backlog_move(ARGV[5], 'Running', ARGV[1], 0)
return 1
)lua");
  return s;
}

// Pages of the pending set read per queue before the walk gives up.
constexpr std::size_t kMaxPages = 10;
constexpr std::size_t kMaxBatchWindow = 400;

}  // namespace

Result<std::vector<bool>> RedisBackend::start_jobs(
    RedisConnection& conn, const std::string& pending_key,
    const std::vector<const StoredJob*>& reads,
    const std::vector<Job>& started) const {
  const Script& script = start_script();
  std::vector<Argv> calls;
  calls.reserve(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const Job& job = reads[i]->job;
    Argv k = {keys_.job(job.id), keys_.status_set(JobStatus::kPending),
              keys_.status_set(JobStatus::kRunning), pending_key};
    const bool debounced = job.debounce_key.has_value();
    k.push_back(debounced ? keys_.debounce(job.namespace_, *job.debounce_key)
                          : keys_.job(job.id));
    const std::string slot = append_backlog_keys(k, keys_, job);
    Argv call = {"EVALSHA", script.sha(), std::to_string(k.size())};
    call.insert(call.end(), k.begin(), k.end());
    call.insert(call.end(), {job.id, reads[i]->text, json::encode(started[i]),
                             debounced ? "1" : "", slot});
    calls.push_back(std::move(call));
  }
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn.pipeline_raw(calls));
  std::vector<bool> ok(replies.size(), false);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    Reply r = std::move(replies[i]);
    if (r.is_error() && r.str.starts_with("NOSCRIPT")) {
      // The server lost the script (a restart, SCRIPT FLUSH): this call
      // ran nothing, so it runs again by the loading path.
      const std::size_t nkeys = std::stoul(calls[i][2]);
      Argv k(calls[i].begin() + 3, calls[i].begin() + 3 + nkeys);
      Argv a(calls[i].begin() + 3 + nkeys, calls[i].end());
      TOVRIN_ASSIGN_OR_RETURN(r, run_script(conn, script, k, a));
    }
    if (r.is_error()) return CoreError::redis(r.str);
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
    ok[i] = n == 1;
  }
  return ok;
}

Status RedisBackend::start_from_queue(
    RedisConnection& conn, const std::string& queue, std::int64_t now,
    const std::optional<std::string>& ns, bool newest_first, std::size_t limit,
    std::size_t page, std::vector<Job>& started,
    std::vector<std::string>& expired) const {
  const std::string pending_key = keys_.queue_pending(queue);
  const std::size_t goal = started.size() + limit;
  std::size_t offset = 0;
  for (std::size_t pages = 0; pages < kMaxPages && started.size() < goal;
       ++pages) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r,
        conn.command({"ZRANGEBYSCORE", pending_key, "-inf", "+inf", "LIMIT",
                      std::to_string(offset), std::to_string(page)}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
    if (ids.empty()) break;
    Argv mget = {"MGET"};
    for (const std::string& id : ids) mget.push_back(keys_.job(id));
    TOVRIN_ASSIGN_OR_RETURN(Reply docs_reply, conn.command(mget));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> docs,
                            docs_reply.as_optional_texts());
    if (docs.size() != ids.size()) {
      return CoreError::redis("MGET answered " + std::to_string(docs.size()) +
                              " documents for " + std::to_string(ids.size()));
    }
    // Entries this page took out of the set; the next page starts after
    // what is left of this one.
    std::size_t removed = 0;
    std::vector<StoredJob> due;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!docs[i]) {
        TOVRIN_TRY(conn.command({"ZREM", pending_key, ids[i]}));
        ++removed;
        continue;
      }
      TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(*docs[i]));
      if (job.status != JobStatus::kPending || job.scheduled_at > now ||
          job.namespace_ != ns) {
        continue;
      }
      StoredJob read{std::move(job), std::move(*docs[i])};
      if (read.job.expires_at && now > *read.job.expires_at) {
        Job done = read.job;
        done.status = JobStatus::kCancelled;
        done.completed_at = now;
        done.error = "expired before execution";
        // A stale read means another client changed it first: theirs stands.
        TOVRIN_ASSIGN_OR_RETURN(CasResult cas,
                                archive_job(conn, keys_, read, done, now));
        if (cas == CasResult::kWritten) {
          expired.push_back(read.job.id);
          ++removed;
        }
        continue;
      }
      due.push_back(std::move(read));
    }
    if (newest_first) {
      // Highest priority first, then the latest due time, then the largest
      // id.
      std::stable_sort(due.begin(), due.end(),
                       [](const StoredJob& a, const StoredJob& b) {
                         if (a.job.priority != b.job.priority) {
                           return a.job.priority > b.job.priority;
                         }
                         if (a.job.scheduled_at != b.job.scheduled_at) {
                           return a.job.scheduled_at > b.job.scheduled_at;
                         }
                         return a.job.id > b.job.id;
                       });
    }
    // The start scripts of as many candidates as are still wanted go out
    // in one exchange; candidates another worker took first are made up
    // from the rest of the page.
    std::size_t next = 0;
    while (started.size() < goal && next < due.size()) {
      std::vector<const StoredJob*> reads;
      std::vector<Job> jobs;
      while (next < due.size() && reads.size() < goal - started.size()) {
        const StoredJob& read = due[next++];
        if (read.job.has_deps) {
          TOVRIN_ASSIGN_OR_RETURN(bool met, dependencies_met(conn, read.job));
          if (!met) continue;
        }
        Job job = read.job;
        job.status = JobStatus::kRunning;
        job.started_at = now;
        reads.push_back(&read);
        jobs.push_back(std::move(job));
      }
      if (reads.empty()) break;
      TOVRIN_ASSIGN_OR_RETURN(std::vector<bool> ok,
                              start_jobs(conn, pending_key, reads, jobs));
      for (std::size_t i = 0; i < ok.size(); ++i) {
        if (!ok[i]) continue;
        started.push_back(std::move(jobs[i]));
        ++removed;
      }
    }
    if (ids.size() < page) break;
    offset += ids.size() - std::min(removed, ids.size());
  }
  return ok_status();
}

Result<std::vector<Job>> RedisBackend::dequeue_batch(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns, std::uint64_t limit,
    const LifoQueues& lifo_queues) const {
  std::vector<Job> started;
  std::vector<std::string> expired;
  if (limit == 0 || queues.empty()) return started;
  // One call starts at most one window's worth of jobs.
  limit = std::min<std::uint64_t>(limit, kMaxBatchWindow);
  std::optional<CoreError> failure;
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    for (const std::string& queue : queues) {
      if (started.size() >= limit) break;
      const std::size_t left = limit - started.size();
      // Four candidates per wanted job, at least one plain dequeue's page.
      const std::size_t page = std::min<std::size_t>(
          std::max<std::size_t>(left * 4, kDequeuePage), kMaxBatchWindow);
      auto lifo = lifo_queues.find(queue);
      const bool newest_first = lifo != lifo_queues.end() && lifo->second != 0;
      Status s = start_from_queue(*conn, queue, now, ns, newest_first, left,
                                  page, started, expired);
      if (!s.ok()) {
        failure = std::move(s).error();
        break;
      }
    }
  }
  // A job that expired before it ran ends its Pending dependents too; the
  // cascade runs on a connection of its own, after this one is returned.
  for (const std::string& id : expired) {
    Status s = cancel_cascade(id, "dependency cancelled", std::nullopt);
    if (!s.ok() && !failure) failure = std::move(s).error();
  }
  // Jobs already started are Running now: they are handed out even when
  // the walk failed later, so none waits Running for a timeout. The error
  // comes back on the next poll.
  if (failure && started.empty()) return std::move(*failure);
  return started;
}

}  // namespace tovrin::storage::redis_backend
