// SPDX-License-Identifier: Apache-2.0
// Starting jobs: the walk over one queue's pending set that both dequeue
// forms share, and the batch dequeue over several queues.
//
// The walk reads the pending ids in queue-score order a page at a time
// (one ZRANGEBYSCORE, one read of their documents, a large one without its
// payload, which the claim leaves in the store: Job::payload_in_store) and
// starts the startable ones with one call of the start script,
// a compare-and-write of each document read that leaves its payload where
// it is (document_edit.h): of two racing workers exactly one starts a job.
// dequeue_and_claim_batch writes each job's execution claim in the same
// script. Skipped candidates (not yet due, another namespace, unmet
// dependencies) stay in the set, so the walk pages past them, up to
// kMaxPages pages, and a due job is never starved by a long run of waiting
// ones ahead of it. A claim for some tasks only sees the ids of the others
// dropped from its pages by the tasks' id sets (candidate_page.h): a page
// of other tasks' jobs alone does not count against the bound, so no run
// of them hides an admitted job.
//
// Every queue is served in queue-score order: highest priority first, then
// the earliest due first. The dispatch-order map (newest first within a
// priority, "lifo") is not consulted: the pending set is ordered by due
// time, and serving it newest first would take a walk over every due job.
#include <algorithm>

#include "core/storage/job_lifecycle.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/backlog.h"
#include "core/storage/redis_backend/candidate_page.h"
#include "core/storage/redis_backend/claim_check.h"
#include "core/storage/redis_backend/document_edit.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"
#include "core/uuid7.h"

namespace tovrin::storage::redis_backend {

namespace {

// Starts a page's candidates in one step. KEYS: 1 Pending set, 2 Running
// set, 3 queue pending, 4 claims by time, then per candidate its job key,
// its debounce set (or its job key again), its exec_claim key and its
// backlog keys. ARGV: 1 now, then eleven per candidate: id, position of its
// job key, the document edit (head, length, offset, old tail, new tail;
// document_edit.h), '1' when it has a debounce set, backlog slot, claim
// value ('' to claim nothing), claim lifetime (ms).
// A candidate starts only while its document is as read and it is in the
// Pending set: of two racing workers exactly one starts a job. Its
// claim is written with it (SET NX: a claim left from an earlier attempt
// stays). Reply per candidate: 0 not started, 1 started (and claimed),
// 2 started with someone else's claim in place.
const Script& start_script() {
  static const Script s(std::string(kBacklogLua) + document_edit_lua() +
                        R"lua(
local out = {}
for a = 2, #ARGV, 11 do
  local id, k = ARGV[a], tonumber(ARGV[a + 1])
  local at = tonumber(ARGV[a + 4])
  local res = 0
  local same = edit_holds(KEYS[k], ARGV[a + 2], tonumber(ARGV[a + 3]), at,
                          ARGV[a + 5])
  if same and redis.call('SMOVE', KEYS[1], KEYS[2], id) == 1 then
    edit_write(KEYS[k], at, ARGV[a + 6])
    redis.call('ZREM', KEYS[3], id)
    if ARGV[a + 7] == '1' then redis.call('ZREM', KEYS[k + 1], id) end
    backlog_move(ARGV[a + 8], 'Running', id, 0)
    res = 1
    if ARGV[a + 9] ~= '' then
      if redis.call('SET', KEYS[k + 2], ARGV[a + 9], 'NX', 'PX', ARGV[a + 10]) then
        redis.call('ZADD', KEYS[4], ARGV[1], id)
      else
        res = 2
      end
    end
  end
  out[#out + 1] = res
end
return out
)lua");
  return s;
}

// Pages of the pending set read per queue before the walk gives up.
constexpr std::size_t kMaxPages = 10;
constexpr std::size_t kMaxBatchWindow = 400;

}  // namespace

Result<std::vector<int>> RedisBackend::start_jobs(
    RedisConnection& conn, const std::string& pending_key,
    const std::vector<Job>& jobs, std::vector<DocumentEdit>& edits,
    std::int64_t now, StartClaims* claims) const {
  const std::size_t n = jobs.size();
  // One draw for the batch's epochs rather than a system call per job.
  std::vector<std::uint64_t> draws;
  if (claims) {
    draws.resize(n);
    secure_random(draws.data(), draws.size() * sizeof(std::uint64_t));
  }
  Argv k;
  Argv a;
  k.reserve(4 + n * 3);
  a.reserve(1 + n * 11);
  k.push_back(keys_.status_set(JobStatus::kPending));
  k.push_back(keys_.status_set(JobStatus::kRunning));
  k.push_back(pending_key);
  k.push_back(keys_.exec_claims_by_time());
  a.push_back(std::to_string(now));
  for (std::size_t i = 0; i < n; ++i) {
    const Job& job = jobs[i];
    std::string first = std::to_string(k.size() + 1);
    k.push_back(keys_.job(job.id));
    const bool debounced = job.debounce_key.has_value();
    k.push_back(debounced ? keys_.debounce(job.namespace_, *job.debounce_key)
                          : k.back());
    k.push_back(keys_.exec_claim(job.id));
    std::string slot = append_backlog_keys(k, keys_, job);
    DocumentEdit& edit = edits[i];
    a.push_back(job.id);
    a.push_back(std::move(first));
    a.push_back(std::move(edit.head));
    a.push_back(std::to_string(edit.length));
    a.push_back(std::to_string(edit.at));
    a.push_back(std::move(edit.old_tail));
    a.push_back(std::move(edit.new_tail));
    a.push_back(debounced ? "1" : "");
    a.push_back(std::move(slot));
    a.push_back(claims ? claim_value(claims->owner, now,
                                     static_cast<std::int64_t>(draws[i] >> 1))
                       : std::string());
    a.push_back(std::to_string(claim_ttl_ms(job.timeout_ms)));
  }
  TOVRIN_ASSIGN_OR_RETURN(Reply r, run_script(conn, start_script(), k, a));
  if (r.type != Reply::Type::kArray || r.elements.size() != n) {
    return CoreError::redis("unexpected reply of the start script");
  }
  std::vector<int> out(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t started, r.elements[i].as_int());
    out[i] = static_cast<int>(started);
  }
  // Only once the whole reply is read: the epochs stay in step with the
  // jobs the caller records as started.
  for (std::size_t i = 0; claims && i < n; ++i) {
    if (out[i] == 0) continue;
    claims->epochs.push_back(out[i] == 1
                                 ? std::optional<std::int64_t>(
                                       static_cast<std::int64_t>(draws[i] >> 1))
                                 : std::nullopt);
  }
  return out;
}

Status RedisBackend::start_from_queue(
    RedisConnection& conn, const std::string& queue, std::int64_t now,
    const std::optional<std::string>& ns, std::size_t limit, std::size_t page,
    std::vector<Job>& started, std::vector<std::string>& expired,
    StartClaims* claims, const TaskFilter& tasks) const {
  if (tasks.is_none()) return ok_status();
  if (tasks.only) {
    TOVRIN_ASSIGN_OR_RETURN(bool any, any_pending_of(conn, keys_, tasks));
    if (!any) return ok_status();
  }
  const std::string pending_key = keys_.queue_pending(queue);
  const std::size_t goal = started.size() + limit;
  auto startable = [&](const Job& job) {
    return job.status == JobStatus::kPending && job.scheduled_at <= now &&
           job.namespace_ == ns &&
           (tasks.is_all() || tasks.admits(job.task_name));
  };
  std::size_t offset = 0;
  for (std::size_t pages = 0; pages < kMaxPages && started.size() < goal;) {
    TOVRIN_ASSIGN_OR_RETURN(
        CandidatePage candidates,
        read_candidate_page(conn, keys_, pending_key, offset, page, tasks));
    if (candidates.examined == 0) break;
    if (candidates.ids.empty()) {
      // Other tasks' jobs only: passed over, not counted against the bound.
      if (candidates.examined < page) break;
      offset += candidates.examined;
      continue;
    }
    ++pages;
    std::vector<std::string>& ids = candidates.ids;
    // Entries this page took out of the set; the next page starts after
    // what is left of this one.
    std::size_t removed = 0;
    // The page's documents are read a slice at a time, sized to what is
    // still wanted, and tested (decoded) only until enough are due: a page
    // is four times the jobs wanted, most of it still there for the next
    // call.
    std::vector<std::optional<LookedAt>> docs;
    docs.reserve(ids.size());
    std::size_t tested = 0;
    // Due candidates; a large one read without its payload (text empty,
    // its ends and length beside it).
    struct Due {
      StoredJob read;
      std::string ends;
      std::uint64_t length = 0;
    };
    std::vector<Due> due;
    std::size_t next = 0;  // the first due job not yet tried
    while (started.size() < goal) {
      const std::size_t wanted = goal - started.size();
      while (due.size() - next < wanted && tested < ids.size()) {
        if (tested == docs.size()) {
          const std::size_t slice =
              std::min(ids.size() - docs.size(), 2 * wanted + 8);
          TOVRIN_ASSIGN_OR_RETURN(
              std::vector<std::optional<LookedAt>> got,
              look_at_jobs(conn, keys_, ids, docs.size(), slice));
          for (auto& doc : got) docs.push_back(std::move(doc));
        }
        const std::string& id = ids[tested];
        std::optional<LookedAt>& doc = docs[tested];
        ++tested;
        if (!doc) {
          TOVRIN_TRY(conn.command({"ZREM", pending_key, id}));
          ++removed;
          continue;
        }
        TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(doc->text));
        if (!startable(job)) continue;
        const bool whole = doc->whole;
        StoredJob read{std::move(job),
                       whole ? std::move(doc->text) : std::string()};
        if (read.job.expires_at && now > *read.job.expires_at) {
          if (read.text.empty()) {
            // The archive takes the whole document.
            TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> whole,
                                    read_live_job(conn, keys_, id));
            if (!whole || !startable(whole->job)) continue;
            read = std::move(*whole);
          }
          Job done = read.job;
          set_status(done, JobStatus::kCancelled);
          done.completed_at = now;
          done.error = "expired before execution";
          // A stale read means another client changed it first: theirs
          // stands.
          TOVRIN_ASSIGN_OR_RETURN(CasResult cas,
                                  archive_job(conn, keys_, read, done, now,
                                              std::nullopt, Cascade::kPending));
          if (cas == CasResult::kWritten) {
            expired.push_back(read.job.id);
            ++removed;
          }
          continue;
        }
        due.push_back(Due{std::move(read),
                          whole ? std::string() : std::move(doc->text),
                          doc->length});
      }
      if (next == due.size()) break;
      // The start scripts of as many candidates as are still wanted go out
      // in one exchange; candidates another worker took first are made up
      // from the rest of the page.
      std::vector<Job> jobs;
      std::vector<DocumentEdit> edits;
      while (next < due.size() && jobs.size() < wanted) {
        Due& candidate = due[next++];
        StoredJob& read = candidate.read;
        if (read.job.has_deps) {
          TOVRIN_ASSIGN_OR_RETURN(bool met, dependencies_met(conn, read.job));
          if (!met) continue;
        }
        Job job = std::move(read.job);
        set_status(job, JobStatus::kRunning);
        job.started_at = now;
        if (read.text.empty()) {
          // A large job starts by its ends; its payload is read by the
          // thread that runs it (read_payload), not here.
          std::optional<DocumentEdit> edit =
              edit_ends(candidate.ends, candidate.length, job);
          if (!edit) {
            TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> whole,
                                    read_live_job(conn, keys_, job.id));
            if (!whole || !startable(whole->job)) continue;
            Job again = std::move(whole->job);
            set_status(again, JobStatus::kRunning);
            again.started_at = now;
            edits.push_back(edit_document(std::move(whole->text), again,
                                          StartedJobs::kMaxJobBytes));
            jobs.push_back(std::move(again));
            continue;
          }
          job.payload_in_store = true;
          edits.push_back(std::move(*edit));
          jobs.push_back(std::move(job));
          continue;
        }
        // The payload stays where it is: only the document's ends travel.
        edits.push_back(edit_document(std::move(read.text), job,
                                      StartedJobs::kMaxJobBytes));
        jobs.push_back(std::move(job));
      }
      if (jobs.empty()) continue;
      TOVRIN_ASSIGN_OR_RETURN(
          std::vector<int> ok,
          start_jobs(conn, pending_key, jobs, edits, now, claims));
      for (std::size_t i = 0; i < ok.size(); ++i) {
        if (ok[i] == 0) continue;
        // What this worker claimed it will most likely complete.
        if (claims && edits[i].text) {
          started_.put(jobs[i], std::move(*edits[i].text));
        }
        started.push_back(std::move(jobs[i]));
        ++removed;
      }
    }
    if (candidates.examined < page) break;
    offset += candidates.examined - std::min(removed, candidates.examined);
  }
  return ok_status();
}

Result<std::vector<Job>> RedisBackend::dequeue_batch(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns, std::uint64_t limit,
    const LifoQueues& /*lifo_queues: served in queue-score order*/,
    const TaskFilter& tasks) const {
  return start_batch(queues, now, ns, limit, nullptr, tasks);
}

Result<ClaimedBatch> RedisBackend::dequeue_and_claim_batch(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns, std::uint64_t limit,
    const LifoQueues& /*lifo_queues: served in queue-score order*/,
    const std::string& owner, const TaskFilter& tasks) const {
  StartClaims claims{owner, {}};
  ClaimedBatch batch;
  TOVRIN_ASSIGN_OR_RETURN(batch.jobs,
                          start_batch(queues, now, ns, limit, &claims, tasks));
  if (claims.epochs.size() != batch.jobs.size()) {
    return CoreError::redis("claim answers do not match the batch");
  }
  batch.epochs = std::move(claims.epochs);
  batch.failed_after = std::move(claims.failed_after);
  return batch;
}

Result<std::vector<Job>> RedisBackend::start_batch(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns, std::uint64_t limit,
    StartClaims* claims, const TaskFilter& tasks) const {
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
      Status s = start_from_queue(*conn, queue, now, ns, left, page, started,
                                  expired, claims, tasks);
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
  if (failure && claims) claims->failed_after = std::move(failure);
  return started;
}

}  // namespace tovrin::storage::redis_backend
