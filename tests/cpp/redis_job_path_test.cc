// SPDX-License-Identifier: Apache-2.0
// The job path as only Redis keeps it: the queue score, the indexes an
// enqueue writes in one transaction, dequeue paging past waiting jobs (one
// job or a batch), the subscription backlog following a delivery job,
// completion's metrics and unique-key release, unique pointers under racing
// enqueues, the debounce window, failed-attempt records and cancel requests,
// the claim written with the start, and completion from the texts a worker
// started.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage::redis_backend {
namespace {

// Runs jobs through the public storage calls and then reads the Redis keys behind them, so an
// index left stale shows up even when the call itself answers correctly. The helpers build on one
// another: a raw command goes out on a pooled connection, a membership check picks the command
// that fits the key's type, and the backlog check repeats it for each delivery state. Tests set up
// awkward states, such as a foreign claim or a pointer to another job, by writing keys directly.
// Each test first returns early if the backend did not open, because the helpers need a live Redis
// backend.
class RedisJobPathTest : public testing_util::StorageFixture {
 protected:
  void SetUp() override { open_backend(BackendKind::kRedis); }

  // The cast is unchecked. It holds because SetUp opens the Redis kind, so a test that opened
  // another kind must not call this or anything built on it.
  const RedisBackend& redis() const {
    return static_cast<const RedisBackend&>(db());
  }
  const KeySpace& keys() const { return redis().keys(); }

  // The lease lives for this one call, so two calls in a row may use different connections. Don't
  // use it for commands that depend on connection state, such as a WATCH followed by MULTI.
  Result<Reply> raw(const Argv& argv) const {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, redis().connection());
    return conn->command(argv);
  }
  // Whether `member` is in the set or sorted set at `key`.
  Result<bool> holds(const std::string& key, const std::string& member) const {
    // Redis refuses SISMEMBER on a sorted set and ZSCORE on a plain set, so the type is asked
    // first. A missing key has type "none", falls through to SISMEMBER and answers 0, which reads
    // as "not held".
    TOVRIN_ASSIGN_OR_RETURN(Reply type, raw({"TYPE", key}));
    const bool zset = type.str == "zset";
    TOVRIN_ASSIGN_OR_RETURN(Reply r,
                            raw({zset ? "ZSCORE" : "SISMEMBER", key, member}));
    // ZSCORE answers nil only when the member or key is absent. Testing for nil rather than for a
    // value keeps a member whose score is 0 counted as present.
    return zset ? !r.is_nil() : r.integer == 1;
  }
  // The delivery backlog state(s) holding the job's id, joined by ",".
  Result<std::string> backlog_of(const std::string& id) const {
    // All three states are checked without stopping at the first hit, so a job left behind in its
    // old state gives "pending,running" rather than "pending". Comparing with a single name
    // therefore also proves the job is in no other state. The topic "t" and subscription "s" are
    // fixed, so a test's notes must use the same pair.
    std::string out;
    for (const char* state : {"pending", "running", "dead"}) {
      TOVRIN_ASSIGN_OR_RETURN(bool in,
                              holds(keys().sub_backlog(state, "t", "s"), id));
      if (in) out += out.empty() ? state : std::string(",") + state;
    }
    return out;
  }
};

// The expected scores are written out as numbers instead of calling queue_score, so a change to
// the formula fails here. A lower score is served first.
TEST_F(RedisJobPathTest, QueueScoreOrdersByClampedPriorityThenDueTime) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  struct Case {
    std::int32_t priority;
    std::int64_t expected;
  };
  const std::int64_t t = 1'700'000'000'000;
  // The score is (1000 - priority) * 10^13 + due time, with the priority held within 0 to 999.
  // Priority 5 gives 995 steps, -3 is raised to 0 and gives 1000, and 2000 is lowered to 999 and
  // gives 1. The due time, about 1.7 * 10^12, is smaller than one step, so it orders jobs only
  // within a priority.
  for (const Case& c : {Case{5, 995 * 10'000'000'000'000LL + t},
                        Case{-3, 10'000'000'000'000'000LL + t},
                        Case{2000, 10'000'000'000'000LL + t}}) {
    SCOPED_TRACE(c.priority);
    NewJob r = request("score");
    r.priority = c.priority;
    r.scheduled_at = t;
    Job job = MUST(put(r));
    Reply score = MUST(raw({"ZSCORE", keys().queue_pending("score"), job.id}));
    // Redis keeps scores as doubles, and these can exceed 2^53 (about 9.007 * 10^15), beyond which
    // not every integer is exact. For priority 5 the score is 9,951,700,000,000,000. Sending the
    // expected value through double gives both sides the same rounding, whatever time is chosen.
    EXPECT_EQ(static_cast<std::int64_t>(std::stod(score.str)),
              static_cast<std::int64_t>(static_cast<double>(c.expected)));
  }
}

TEST_F(RedisJobPathTest, BatchEnqueueWritesEveryIndexOfEveryJob) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  Job dep = MUST(put(request("q")));
  // The two jobs differ on purpose: this one has a debounce key, delivery notes and a dependency,
  // while the other has only a namespace. An index written for the wrong member of the batch would
  // show.
  NewJob a = request("q", "ta");
  a.debounce_key = "d";
  a.notes = R"({"topic":"t","subscription":"s"})";
  a.depends_on = {dep.id};
  NewJob b = request("q2", "tb");
  b.namespace_ = "acme";
  auto jobs = MUST(db().enqueue_batch({a, b}));
  ASSERT_EQ(jobs.size(), 2u);
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.id);
    EXPECT_TRUE(MUST(holds(keys().status_set(JobStatus::kPending), j.id)));
    EXPECT_TRUE(MUST(holds(keys().queue_pending(j.queue), j.id)));
    EXPECT_TRUE(MUST(holds(keys().by_queue(j.queue), j.id)));
    EXPECT_TRUE(MUST(holds(keys().by_task(j.task_name), j.id)));
    EXPECT_TRUE(MUST(holds(keys().jobs_all(), j.id)));
  }
  EXPECT_TRUE(MUST(holds(keys().debounce(std::nullopt, "d"), jobs[0].id)));
  // The dependency is stored in both directions, from the job to what it waits for and back, and
  // both entries have to be written.
  EXPECT_TRUE(MUST(holds(keys().depends_on(jobs[0].id), dep.id)));
  EXPECT_TRUE(MUST(holds(keys().dependents(dep.id), jobs[0].id)));
  EXPECT_EQ(MUST(backlog_of(jobs[0].id)), "pending");
  // The second job has no notes naming a topic and subscription, so it belongs to no backlog.
  EXPECT_EQ(MUST(backlog_of(jobs[1].id)), "");

  // A refused dependency anywhere in the batch writes nothing at all.
  NewJob orphan = request("q3");
  orphan.depends_on = {"missing"};
  // The valid job comes first in the batch, so writing jobs one by one before checking them all
  // would leave it behind.
  EXPECT_TRUE(MUST_FAIL(db().enqueue_batch({request("q3"), orphan}))
                  .is(ErrorKind::kDependencyNotFound));
  // Both jobs name queue "q3", so if either had been written this index would exist.
  EXPECT_EQ(MUST(raw({"EXISTS", keys().by_queue("q3")})).integer, 0);
}

// A long run of jobs that cannot start yet does not hide a due job behind
// it; the walk is bounded all the same.
TEST_F(RedisJobPathTest, DequeuePagesPastJobsThatCannotStart) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  const std::int64_t t = now();
  // One priority step outweighs any delay here: the hour added below is 3.6 * 10^6 ms against a
  // step of 10^13. All 150 jobs therefore sort before the due one although none can start.
  std::vector<NewJob> later(150, request("q"));
  for (NewJob& r : later) {
    r.priority = 9;  // ahead of the due job in score order
    r.scheduled_at = t + 3'600'000;
  }
  MUST(db().enqueue_batch(std::move(later)));
  Job due = MUST(put(request("q")));
  auto one = MUST(db().dequeue({"q"}, t, std::nullopt, {}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->id, due.id);

  std::vector<NewJob> blocked(2'000, request("far"));
  for (NewJob& r : blocked) {
    r.priority = 9;
    r.scheduled_at = t + 3'600'000;
  }
  MUST(db().enqueue_batch(std::move(blocked)));
  MUST(put(request("far")));
  // An empty answer does not prove that nothing is due: a startable job sits behind the 2,000
  // waiting ones, past the point where the walk gives up. The bound must let 150 waiting jobs pass
  // but stop within 2,000.
  EXPECT_FALSE(MUST(db().dequeue({"far"}, t, std::nullopt, {})));
}

TEST_F(RedisJobPathTest, BatchDequeueTakesDueJobsInScoreOrderPastWaitingOnes) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  const std::int64_t t = now();
  std::vector<NewJob> waiting(30, request("q"));
  for (NewJob& r : waiting) {
    r.priority = 9;  // ahead of every due job
    r.scheduled_at = t + 3'600'000;
  }
  MUST(db().enqueue_batch(std::move(waiting)));
  std::vector<std::string> due;
  for (int i = 0; i < 40; ++i) {
    NewJob r = request("q");
    // Due times run from t - 1000 to t - 961, all in the past and each 1 ms after the last. With
    // equal priorities, insertion order is also score order.
    r.scheduled_at = t - 1'000 + i;
    due.push_back(MUST(put(std::move(r))).id);
  }
  // A small batch reads past the waiting jobs; a large one takes the rest.
  std::vector<std::string> got;
  // With a limit of 5, the first call still has to get past 30 waiting jobs, so the limit must
  // count jobs taken and not jobs looked at. The second call asks for 50 and finds the 35 that are
  // left.
  for (std::uint64_t limit : {5u, 50u}) {
    for (const Job& j :
         MUST(db().dequeue_batch({"q"}, t, std::nullopt, limit, {}))) {
      got.push_back(j.id);
    }
  }
  // Comparing whole lists checks order, completeness and that no job was handed out twice across
  // the two calls.
  EXPECT_EQ(got, due);
}

TEST_F(RedisJobPathTest, BacklogFollowsADeliveryJobThroughItsLife) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  NewJob r = request("q");
  r.notes = R"({"topic":"t","subscription":"s"})";
  Job job = MUST(put(r));
  EXPECT_EQ(MUST(backlog_of(job.id)), "pending");
  ASSERT_EQ(MUST(db().dequeue_batch({"q"}, now(), std::nullopt, 5, {})).size(),
            1u);
  EXPECT_EQ(MUST(backlog_of(job.id)), "running");
  // Retrying at the current time makes the job due at once, so the next dequeue can take it
  // without moving the clock.
  MUST(db().retry_job(job.id, now(), std::nullopt));
  EXPECT_EQ(MUST(backlog_of(job.id)), "pending");
  ASSERT_TRUE(MUST(db().dequeue({"q"}, now(), std::nullopt, {})));
  // A durable sleep ends the attempt: pending again until the wake time.
  MUST(db().commit_sleep(StepToCommit{job.id, "nap", {}, 0, StepKind::kSleep},
                         "w", 1, {}, now(), {}, std::nullopt));
  EXPECT_EQ(MUST(backlog_of(job.id)), "pending");
  // The sleep was committed with the current time as its wake time, so the job can be taken again
  // straight away.
  ASSERT_TRUE(MUST(db().dequeue({"q"}, now(), std::nullopt, {})));
  MUST(db().complete_job(job.id, std::nullopt, std::nullopt));
  EXPECT_EQ(MUST(backlog_of(job.id)), "");

  // The lambda adds the key to a copy, leaving `r` as it was. The notes come along, so a job
  // inserted by the unique path must enter the backlog just as a plain enqueue does.
  Job unique = MUST(db().enqueue_unique([&] {
                 NewJob u = r;
                 u.unique_key = "u";
                 return u;
               }()))
                   .first;
  EXPECT_EQ(MUST(backlog_of(unique.id)), "pending");
  ASSERT_TRUE(MUST(db().cancel_job(unique.id, std::nullopt)));
  EXPECT_EQ(MUST(backlog_of(unique.id)), "");
}

TEST_F(RedisJobPathTest, CompleteBatchWritesMetricsAndReleasesOnlyItsOwnKey) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  NewJob r = request("q");
  r.unique_key = "mine";
  Job held = MUST(db().enqueue_unique(r)).first;
  Job plain = MUST(put(request("q")));
  ASSERT_EQ(MUST(db().dequeue_batch({"q"}, now(), std::nullopt, 2, {})).size(),
            2u);
  // Another job took the pointer over meanwhile: it stays.
  MUST(raw({"SET", keys().unique(std::nullopt, "mine"), "someone-else"}));
  // Only the first job holds a unique key, and its pointer now names another job. Completion has
  // to compare the pointer with the job's own id before deleting, or it would free a key that
  // someone else holds.
  MUST(db().complete_batch({{held.id, "task", Bytes{1}, 5, {}},
                            {plain.id, "task", std::nullopt, 7, {}}},
                           std::nullopt));
  EXPECT_EQ(MUST(raw({"GET", keys().unique(std::nullopt, "mine")})).str,
            "someone-else");
  EXPECT_EQ(MUST(raw({"ZCARD", keys().key({"metrics", "all"})})).integer, 2);
  EXPECT_EQ(
      MUST(raw({"ZCARD", keys().key({"metrics", "by_task", "task"})})).integer,
      2);
  auto done = MUST(db().get_job(held.id, std::nullopt));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::kComplete);
  EXPECT_EQ(done->result, Bytes{1});

  // When the pointer still names the job, completion frees the key.
  Job again = MUST(db().enqueue_unique(r)).first;
  // The pointer still read "someone-else", which names no stored job, so this enqueue treats it as
  // stale and inserts. It must also repoint the key to the new job, or the completion below would
  // not clear it.
  EXPECT_NE(again.id, held.id);
  ASSERT_TRUE(MUST(db().dequeue({"q"}, now(), std::nullopt, {})));
  MUST(db().complete_job(again.id, std::nullopt, std::nullopt));
  EXPECT_TRUE(MUST(raw({"GET", keys().unique(std::nullopt, "mine")})).is_nil());
}

TEST_F(RedisJobPathTest, UniquePointersPerNamespaceAndStaleHolders) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  NewJob r = request("q");
  r.unique_key = "u";
  Job plain = MUST(db().enqueue_unique(r)).first;
  r.namespace_ = "acme";
  Job acme = MUST(db().enqueue_unique(r)).first;
  // The key parts are spelled out here instead of using keys().unique, so a change to the stored
  // layout fails the test. Keys already in a database depend on that layout.
  EXPECT_EQ(MUST(raw({"GET", keys().key({"jobs", "unique", "-", "u"})})).str,
            plain.id);
  EXPECT_EQ(
      MUST(raw({"GET", keys().key({"jobs", "unique", "4", "acme", "u"})})).str,
      acme.id);
  // A cancelled holder is archived without a release: the next enqueue
  // finds the pointer stale and inserts.
  ASSERT_TRUE(MUST(db().cancel_job(acme.id, std::nullopt)));
  auto [next, existing] = MUST(db().enqueue_unique(r));
  EXPECT_FALSE(existing);
  EXPECT_NE(next.id, acme.id);
}

TEST_F(RedisJobPathTest, RacingUniqueEnqueuesInsertOnce) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  NewJob r = request("q");
  r.unique_key = "race";
  constexpr int kThreads = 16;
  // The threads only count and record, and the checks run after the join. The id list is sized
  // beforehand and each thread writes only its own slot, so it needs no lock.
  std::atomic<int> inserted{0}, failed{0};
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while threads start.
    threads.emplace_back([&, i] {
      auto got = db().enqueue_unique(r);
      if (!got.ok()) {
        failed++;
        return;
      }
      // The second half of the pair is true when an existing job was returned, so false marks the
      // one real insert.
      if (!got->second) inserted++;
      ids[i] = got->first.id;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(inserted.load(), 1);
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  // Reads the index itself, since a losing enqueue could return the winner's id and still leave
  // its own job behind.
  EXPECT_EQ(MUST(raw({"SCARD", keys().by_queue("q")})).integer, 1);
}

TEST_F(RedisJobPathTest, DebounceSlidesAcrossQueuesButNotAClaimedJob) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  clock().set(1'000'000);
  const DebounceOptions opts{.window_ms = 1'000, .max_wait_ms = 5'000};
  NewJob r = request("first");
  r.debounce_key = "d";
  Job waiting = MUST(db().enqueue_debounced(r, opts));
  // Same key and namespace from another queue: the waiting job slides and
  // keeps its own queue.
  r.queue = "second";
  // The window restarts from the later call: 1,000,500 + 1,000 = 1,001,500, instead of the first
  // due time of 1,001,000. That is well inside the 5,000 ms maximum wait, so the cap plays no
  // part.
  clock().advance(500);
  Job slid = MUST(db().enqueue_debounced(r, opts));
  EXPECT_EQ(slid.id, waiting.id);
  EXPECT_EQ(slid.queue, "first");
  EXPECT_EQ(slid.scheduled_at, 1'001'500);
  // Sliding must move the queue entry along with the document. A score left at the old due time
  // would offer the job too early.
  Reply score = MUST(raw({"ZSCORE", keys().queue_pending("first"), slid.id}));
  EXPECT_EQ(static_cast<std::int64_t>(std::stod(score.str)), queue_score(slid));
  // Once claimed, the waiting job is no target: a second job is inserted.
  ASSERT_TRUE(MUST(db().claim_execution(waiting.id, "w")));
  // No dequeue has run, so the claim alone is enough to rule the first job out.
  Job fresh = MUST(db().enqueue_debounced(r, opts));
  EXPECT_NE(fresh.id, waiting.id);
  EXPECT_EQ(fresh.queue, "second");
  // The claimed job stays listed under the debounce key beside the new one, so a lookup there has
  // to skip members that can no longer slide.
  EXPECT_EQ(MUST(raw({"ZCARD", keys().debounce(std::nullopt, "d")})).integer,
            2);
}

TEST_F(RedisJobPathTest, JobErrorsComeBackByAttemptWithinTheirNamespace) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  NewJob r = request("q");
  r.namespace_ = "acme";
  Job job = MUST(put(r));
  // Attempt 2 is recorded before attempt 1 so that the expected order cannot come from insertion
  // alone. Records of the same attempt keep the order in which they were written.
  MUST(db().record_error(job.id, 2, "second", std::nullopt));
  MUST(db().record_error(job.id, 1, "first", std::string("acme")));
  MUST(db().record_error(job.id, 1, "first again", std::nullopt));
  // Outside the job's namespace: dropped, and nothing read.
  MUST(db().record_error(job.id, 9, "other tenant", std::string("other")));
  EXPECT_TRUE(MUST(db().get_job_errors(job.id, std::string("other"))).empty());
  auto errors = MUST(db().get_job_errors(job.id, std::string("acme")));
  std::vector<std::pair<std::int32_t, std::string>> seen;
  for (const JobError& e : errors) {
    EXPECT_EQ(e.job_id, job.id);
    seen.emplace_back(e.attempt, e.error);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, std::string>>{
                      {1, "first"}, {1, "first again"}, {2, "second"}}));
  // Without a namespace the job need not exist.
  MUST(db().record_error("nobody", 0, "x", std::nullopt));
  EXPECT_EQ(MUST(db().get_job_errors("nobody", std::nullopt)).size(), 1u);
  // A record that does not decode fails the read.
  MUST(raw({"RPUSH", keys().job_errors("nobody"), "not json"}));
  // One good record comes before the broken one, yet the whole read fails instead of returning the
  // part that decodes.
  EXPECT_TRUE(MUST_FAIL(db().get_job_errors("nobody", std::nullopt))
                  .is(ErrorKind::kJson));
}

TEST_F(RedisJobPathTest, CancelRequestsMarkOnlyRunningJobs) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  Job pending = MUST(put(request("p")));
  EXPECT_FALSE(MUST(db().request_cancel(pending.id, std::nullopt)));
  EXPECT_FALSE(MUST(db().is_cancel_requested(pending.id, std::nullopt)));
  EXPECT_FALSE(MUST(db().get_job(pending.id, std::nullopt))->cancel_requested);

  NewJob r = request("q");
  r.namespace_ = "acme";
  Job job = MUST(put(r));
  // The job must be running before a request can be accepted, and it is taken under its own
  // namespace.
  ASSERT_TRUE(MUST(db().dequeue({"q"}, now(), std::string("acme"), {})));
  EXPECT_FALSE(MUST(db().request_cancel(job.id, std::string("other"))));
  EXPECT_TRUE(MUST(db().request_cancel(job.id, std::nullopt)));
  // Asking again still answers true, and the count of 1 below shows that the repeat adds no second
  // mark.
  EXPECT_TRUE(MUST(db().request_cancel(job.id, std::string("acme"))));
  EXPECT_EQ(MUST(raw({"SCARD", keys().cancel_requested()})).integer, 1);
  EXPECT_TRUE(MUST(db().get_job(job.id, std::nullopt))->cancel_requested);
  EXPECT_TRUE(MUST(db().is_cancel_requested(job.id, std::nullopt)));
  EXPECT_FALSE(MUST(db().is_cancel_requested(job.id, std::string("other"))));
  // An unknown id answers false and is not an error.
  EXPECT_FALSE(MUST(db().is_cancel_requested("never-enqueued", std::nullopt)));
  // The request ends with the job.
  MUST(db().mark_cancelled(job.id, std::nullopt));
  EXPECT_FALSE(MUST(db().is_cancel_requested(job.id, std::nullopt)));
  EXPECT_FALSE(MUST(db().request_cancel(job.id, std::nullopt)));
}

TEST_F(RedisJobPathTest, ClaimingDequeueWritesEachClaimWithItsStart) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  Job a = MUST(put(request("q")));
  Job held = MUST(put(request("q")));
  // A claim left from an earlier attempt is not this worker's.
  MUST(raw({"SET", keys().exec_claim(held.id), "old:1.7"}));
  // The job with the foreign claim is still started and returned. Its missing epoch is the only
  // sign that this worker does not own it, and claim_error stays unset because a claim held
  // elsewhere is not a failure.
  ClaimedBatch batch = MUST(
      db().dequeue_and_claim_batch({"q"}, now(), std::nullopt, 10, {}, "w1"));
  ASSERT_EQ(batch.jobs.size(), 2u);
  ASSERT_EQ(batch.epochs.size(), 2u);
  EXPECT_FALSE(batch.claim_error);
  // Epochs match jobs by position. The branch below goes by id, so the test does not depend on
  // which job comes first.
  for (std::size_t i = 0; i < batch.jobs.size(); ++i) {
    const Job& job = batch.jobs[i];
    SCOPED_TRACE(job.id);
    EXPECT_EQ(job.status, JobStatus::kRunning);
    EXPECT_EQ(MUST(status_of(job.id)), "live:1");
    if (job.id == a.id) {
      ASSERT_TRUE(batch.epochs[i]);
      EXPECT_TRUE(MUST(holds_claim(job, "w1", batch.epochs[i])));
      EXPECT_TRUE(MUST(holds(keys().exec_claims_by_time(), job.id)));
    } else {
      EXPECT_FALSE(batch.epochs[i]);
      EXPECT_EQ(MUST(raw({"GET", keys().exec_claim(job.id)})).str, "old:1.7");
    }
  }
  // Each claim draws its own epoch.
  Job b = MUST(put(request("q")));
  // The two jobs from the first batch are already running, so the next call can return only these
  // two.
  Job c = MUST(put(request("q")));
  ClaimedBatch two = MUST(
      db().dequeue_and_claim_batch({"q"}, now(), std::nullopt, 10, {}, "w1"));
  ASSERT_EQ(two.epochs.size(), 2u);
  // Both must be present before they are dereferenced below.
  ASSERT_TRUE(two.epochs[0] && two.epochs[1]);
  EXPECT_NE(*two.epochs[0], *two.epochs[1]);
  (void)b;
  (void)c;
}

// A worker completes what it started from the texts it wrote; a job whose
// document or claim changed since must not be archived from that copy.
TEST_F(RedisJobPathTest, CompletionOfStartedJobsHonoursChangesSinceTheStart) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  struct Case {
    const char* name;
    // Runs after the batch has started and before it is completed, and is given only the first of
    // the two jobs.
    std::function<void(const Job&)> meanwhile;
    bool completes;
    std::optional<std::int32_t> progress;  // of the archived job
  };
  const std::vector<Case> cases = {
      {"untouched", [](const Job&) {}, true, std::nullopt},
      {"progress written",
       [&](const Job& j) {
         // This changes the stored document, so the text the worker kept is out of date.
         // Completion must still succeed, and archive the progress of 40 rather than the older
         // copy.
         MUST(db().update_progress(j.id, 40, std::nullopt));
       },
       true, 40},
      {"claim taken over",
       [&](const Job& j) {
         // Only the claim changes here, so the fence sent with the completion is what has to catch
         // it.
         MUST(raw({"SET", keys().exec_claim(j.id), "w2:1.5"}));
       },
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job first = MUST(put(request("q")));
    Job second = MUST(put(request("q")));
    ClaimedBatch batch = MUST(
        db().dequeue_and_claim_batch({"q"}, now(), std::nullopt, 10, {}, "w1"));
    ASSERT_EQ(batch.jobs.size(), 2u);
    c.meanwhile(first);
    std::vector<CompletedJob> done;
    for (std::size_t i = 0; i < batch.jobs.size(); ++i) {
      const Job& j = batch.jobs[i];
      // The fence carries the worker, the retry count and the epoch this batch drew, tying the
      // completion to this very start.
      done.push_back({j.id, "task", Bytes{7}, 3,
                      ClaimFence{"w1", j.retry_count, batch.epochs[i]}});
    }
    // The status is kept rather than unwrapped with MUST because one case expects a refusal.
    Status s = db().complete_batch(done, std::nullopt);
    if (!c.completes) {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().is_claim_lost());
      // All or nothing: neither job moved.
      EXPECT_EQ(MUST(status_of(first.id)), "live:1");
      EXPECT_EQ(MUST(status_of(second.id)), "live:1");
      // Cleans up after the refusal: the foreign claim is removed and both jobs are completed
      // without a fence, so nothing is left running.
      MUST(db().clear_execution_claim(first.id, std::nullopt));
      MUST(db().complete_batch({{first.id, "task", std::nullopt, 1, {}},
                                {second.id, "task", std::nullopt, 1, {}}},
                               std::nullopt));
      continue;
    }
    MUST(s);
    for (const Job& j : {first, second}) {
      EXPECT_EQ(MUST(status_of(j.id)), "archived:2");
      EXPECT_FALSE(MUST(has_claim(j.id)));
      EXPECT_FALSE(MUST(holds(keys().exec_claims_by_time(), j.id)));
      EXPECT_FALSE(MUST(holds(keys().status_set(JobStatus::kRunning), j.id)));
    }
    auto archived = MUST(db().get_job(first.id, std::nullopt));
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->progress, c.progress);
    EXPECT_EQ(archived->result, Bytes{7});
  }
  // Three cases of two jobs each give 6 entries. The last case adds its two through the clean-up,
  // so the refused batch must have written no metrics.
  EXPECT_EQ(MUST(raw({"ZCARD", keys().key({"metrics", "all"})})).integer, 6);
}

}  // namespace
}  // namespace tovrin::storage::redis_backend
