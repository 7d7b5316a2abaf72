// SPDX-License-Identifier: Apache-2.0
// What only the Redis backend has: its key rule, job documents kept in step
// with their indexes under racing writers, claims won by exactly one of
// many threads, the claim check, cancellation cascades and the step
// scripts. Jobs are arranged with TEST_insert_job (documents written as an
// enqueue writes them, in any state).
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/history_util.h"
#include "core/storage/redis_backend/job_docs.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage::redis_backend {
namespace {

// The expected keys are literal text, so a change in how keys are built fails here even if every
// reader and writer still agreed with the others.
TEST(RedisKeysTest, KeyRuleAndNamespaceParts) {
  KeySpace k("tovrin:");
  EXPECT_EQ(k.key({}), "tovrin:");
  // The status goes into the key as its number, 4 for kDead, not as its name; expect_consistent
  // walks the same numbers with status_from_code.
  EXPECT_EQ(k.status_set(JobStatus::kDead), "tovrin:jobs:status:4");
  EXPECT_EQ(k.job(""), "tovrin:job:");
  // The namespace is preceded by its length: "a:b" has 3 bytes, so it reads "3:a:b". Without the
  // length, namespace "a" with key "b:u" and namespace "a:b" with key "u" would end in the same
  // text.
  EXPECT_EQ(k.unique(std::string("a:b"), "u"), "tovrin:jobs:unique:3:a:b:u");
  EXPECT_EQ(k.unique(std::nullopt, "u"), "tovrin:jobs:unique:-:u");
  // "-" as a namespace cannot pose as the absent one.
  EXPECT_EQ(k.debounce(std::string("-"), "d"), "tovrin:jobs:debounce:1:-:d");
  // With the C++ escapes read, the input is p[1]*?\: and each glob character, as well as the
  // backslash itself, gets a backslash. The colon stays bare because it has no special meaning in
  // a Redis pattern.
  EXPECT_EQ(glob_escaped("p[1]*?\\:"), "p\\[1\\]\\*\\?\\\\:");

  // Refused are the empty part, a part holding ':' (which separates the pieces of a key) or '|',
  // and three whole words. A dot is allowed, as the check after the loop shows.
  for (const char* bad : {"", "a:b", "a|b", "all", "pending", "by_owner"}) {
    Status s = check_name_part("topic", bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_TRUE(s.error().is(ErrorKind::kConfig)) << s.error().message();
  }
  EXPECT_TRUE(check_name_part("topic", "orders.created").ok());
}

// The helpers work below the storage interface: they write documents and sets directly and read
// them back raw, so a test can set up states that no single call produces and can see an index
// that disagrees with its document.
class RedisBackendTest : public testing_util::StorageFixture {
 protected:
  void SetUp() override { open_backend(BackendKind::kRedis); }

  // The cast is unchecked and holds only because SetUp opens the kRedis backend. Tests need the
  // concrete type for keys(), connection() and TEST_insert_job().
  const RedisBackend& redis() const {
    return static_cast<const RedisBackend&>(db());
  }

  // A job in `status`, written with its live indexes.
  Job arrange_job(JobStatus status, std::optional<std::string> ns = {},
                  std::int32_t retry_count = 0) {
    // Every job made here goes to queue "q". The purge, stats and pending-index checks name that
    // queue, so changing it here breaks them.
    NewJob r = request("q");
    r.namespace_ = std::move(ns);
    Job job = new_job(std::move(r));
    job.status = status;
    job.retry_count = retry_count;
    // A Running job made here starts at now(). A test that needs a certain start time or timeout
    // has to build its own Job, as the timeout sweep tests do.
    if (status == JobStatus::kRunning) job.started_at = now();
    auto inserted = redis().TEST_insert_job(job);
    // EXPECT is used because gtest's ASSERT macros return without a value and this helper returns
    // a Job. A false value inside an ok result means the id was already there.
    EXPECT_TRUE(inserted.ok() && inserted.value())
        << (inserted.ok() ? "id taken" : inserted.error().message());
    return job;
  }

  // `dependent` depends on `on` (the sets an enqueue with depends_on writes).
  void depend(const Job& dependent, const Job& on) {
    auto conn = MUST(redis().connection());
    // Both directions of the edge are written together. Neither job document changes, so an edge
    // can be added to a job in any state, and a cycle can be built.
    MUST(conn->pipeline(
        {{"SADD", redis().keys().dependents(on.id), dependent.id},
         {"SADD", redis().keys().depends_on(dependent.id), on.id}}));
  }

  // The job's document status and the status sets holding its id agree.
  void expect_consistent(const std::string& id) {
    auto conn = MUST(redis().connection());
    auto read = MUST(read_live_job(*conn, redis().keys(), id));
    // Only live documents are read, so this helper suits jobs that are still Pending or Running;
    // an archived job fails here. The ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(read.has_value());
    // All six sets are asked, not just the expected one, so a leftover is caught too: a job moved
    // from Running to Pending whose id stayed in the Running set fails at that set's code.
    for (int code = 0; code <= 5; ++code) {
      const JobStatus s = status_from_code(code);
      Reply in = MUST(conn->command(
          {"SISMEMBER", redis().keys().status_set(s), id}));
      EXPECT_EQ(in.integer == 1, s == read->job.status)
          << id << " in set " << code << ", document says "
          << status_name(read->job.status);
    }
    Reply pending = MUST(conn->command(
        {"ZSCORE", redis().keys().queue_pending(read->job.queue), id}));
    // A nil score means the id is not in the queue's sorted set, while any score, zero included,
    // means it is. A Pending job missing from it or a Running one left in it both fail.
    EXPECT_EQ(!pending.is_nil(), read->job.status == JobStatus::kPending) << id;
  }
};

TEST_F(RedisBackendTest, GetJobPrefersLiveAndFiltersByNamespace) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  Job plain = arrange_job(JobStatus::kPending);
  Job tenant = arrange_job(JobStatus::kPending, std::string("acme"));
  // No namespace means no filter, so it also finds the tenant's job, while "acme" does not match a
  // job that has none. "acm" checks that names are compared whole and not by prefix.
  struct Case {
    const Job* job;
    std::optional<std::string> ns;
    bool found;
  } cases[] = {{&plain, std::nullopt, true},
               {&plain, std::string("acme"), false},
               {&tenant, std::string("acme"), true},
               {&tenant, std::string("acm"), false},
               {&tenant, std::nullopt, true}};
  for (const Case& c : cases) {
    auto got = MUST(db().get_job(c.job->id, c.ns));
    EXPECT_EQ(got.has_value(), c.found) << c.job->id << " " << c.ns.value_or("-");
    if (got) {
      EXPECT_EQ(*got, *c.job);
    }
  }
  // Archived: found in the archive, with no debounce key whatever the
  // document holds.
  Job debounced = new_job(request("q"));
  debounced.debounce_key = "d";
  ASSERT_TRUE(MUST(redis().TEST_insert_job(debounced)));
  // Cancelling moves the job out of the live documents, so the reads that follow are answered from
  // the archive.
  ASSERT_TRUE(MUST(db().cancel_job(debounced.id, std::nullopt)));
  auto archived = MUST(db().get_job(debounced.id, std::nullopt));
  ASSERT_TRUE(archived.has_value());
  EXPECT_EQ(archived->status, JobStatus::kCancelled);
  EXPECT_FALSE(archived->debounce_key.has_value());
  EXPECT_FALSE(MUST(db().get_job("no-such-id", std::nullopt)).has_value());

  // The batch read answers as get_job does, id by id, in order.
  const std::vector<std::string> ids = {tenant.id, "no-such-id", debounced.id,
                                        plain.id, tenant.id};
  for (const std::optional<std::string>& ns :
       {std::optional<std::string>(), std::optional<std::string>("acme")}) {
    auto batch = MUST(db().get_jobs(ids, ns));
    ASSERT_EQ(batch.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(batch[i], MUST(db().get_job(ids[i], ns)))
          << ids[i] << " " << ns.value_or("-");
    }
  }
  EXPECT_TRUE(MUST(db().get_jobs({}, std::nullopt)).empty());
}

TEST_F(RedisBackendTest, ADocumentThatDoesNotDecodeIsAJsonError) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  auto conn = MUST(redis().connection());
  // The cut-off JSON is put straight under the live key. The read has to report it as an error;
  // answering "no such job" would hide a damaged document.
  MUST(conn->command({"SET", redis().keys().job("bad"), "{\"id\":"}));
  CoreError e = MUST_FAIL(db().get_job("bad", std::nullopt));
  EXPECT_TRUE(e.is_json()) << e.message();
}

TEST_F(RedisBackendTest, ThirtyTwoClaimantsOfOneJobExactlyOneWins) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  for (int round = 0; round < 3; ++round) {
    Job job = arrange_job(JobStatus::kRunning);
    std::atomic<int> wins{0}, errors{0};
    // The flag is a starting gate: threads spin until all 32 exist. Without it the first could
    // finish its claim before the last was created, and there would be hardly any race to test.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto r = db().claim_execution(job.id, "w" + std::to_string(i));
        // Failed calls are counted apart from lost claims. Otherwise a round in which one thread
        // won and the others hit errors would look like a correct result.
        if (!r.ok()) {
          ++errors;
        } else if (r.value()) {
          ++wins;
        }
      });
    }
    go = true;
    // All threads are joined before the counters are read, and before job, go and the counters,
    // which the threads hold by reference, go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(errors.load(), 0);
  }
  // The batch form: claimed ids get epochs, held ones none.
  Job a = arrange_job(JobStatus::kRunning);
  Job b = arrange_job(JobStatus::kRunning);
  ASSERT_TRUE(MUST(db().claim_execution(a.id, "w1")).has_value());
  auto epochs = MUST(db().claim_executions({a.id, b.id}, "w2"));
  ASSERT_EQ(epochs.size(), 2u);
  EXPECT_FALSE(epochs[0].has_value());
  EXPECT_TRUE(epochs[1].has_value());
  EXPECT_TRUE(MUST(db().claim_executions({}, "w2")).empty());
}

TEST_F(RedisBackendTest, ClaimCheckCases) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  Job job = arrange_job(JobStatus::kRunning, std::string("acme"), 2);
  const std::string owner = "host:4242";  // owners may hold ':'
  const std::int64_t epoch = MUST(db().claim_execution(job.id, owner)).value();
  // The last field is what verify_execution_claim returns: true means the claim is lost. The job
  // was arranged with retry count 2, so attempt 2 matches and attempt 1 does not.
  struct Case {
    const char* what;
    std::string owner;
    std::int32_t attempt;
    std::optional<std::int64_t> epoch;
    std::optional<std::string> ns;
    bool lost;
  } cases[] = {
      {"the holder", owner, 2, epoch, std::string("acme"), false},
      {"no namespace asked", owner, 2, epoch, std::nullopt, false},
      {"caller without epoch", owner, 2, std::nullopt, std::nullopt, false},
      {"another epoch", owner, 2, epoch + 1, std::nullopt, true},
      {"owner prefix", "host", 2, epoch, std::nullopt, true},
      {"another attempt", owner, 1, epoch, std::nullopt, true},
      {"another namespace", owner, 2, epoch, std::string("other"), true},
  };
  // Stored claims have the form owner, ':' and a suffix, like the "w1:5.6" written by the purge
  // test. With owner "host:4242", a check that cut at the first ':' would accept "host", which the
  // prefix case rules out.
  for (const Case& c : cases) {
    EXPECT_EQ(MUST(db().verify_execution_claim(job.id, c.owner, c.attempt,
                                               c.epoch, c.ns)),
              c.lost)
        << c.what;
  }
  // A reclaim needs the current owner, whole.
  EXPECT_FALSE(MUST(db().reclaim_execution(job.id, "host", "w9")).has_value());
  // The reclaim hands the claim to "w9" under an epoch of its own, so the old owner with its old
  // epoch now reads as lost while the new pair passes.
  const std::int64_t taken =
      MUST(db().reclaim_execution(job.id, owner, "w9")).value();
  EXPECT_TRUE(MUST(db().verify_execution_claim(job.id, owner, 2, epoch, {})));
  EXPECT_FALSE(MUST(db().verify_execution_claim(job.id, "w9", 2, taken, {})));
  // A vanished claim passes only a caller without an epoch.
  MUST(db().clear_execution_claim(job.id, std::string("other")));  // no-op
  EXPECT_FALSE(MUST(db().verify_execution_claim(job.id, "w9", 2, taken, {})));
  // With no owner given, the claim is cleared whoever holds it. Naming an owner, as above, clears
  // only that owner's claim.
  MUST(db().clear_execution_claim(job.id, std::nullopt));
  EXPECT_TRUE(MUST(db().verify_execution_claim(job.id, "w9", 2, taken, {})));
  EXPECT_FALSE(MUST(db().verify_execution_claim(job.id, "w9", 2, {}, {})));
  // A job no longer Running has lost every claim.
  Job pending = arrange_job(JobStatus::kPending);
  // The retry count of this job is 0 and the caller asks for attempt 0, so the status alone makes
  // the answer "lost". An id with no job at all gets the same answer.
  EXPECT_TRUE(MUST(db().verify_execution_claim(pending.id, "w1", 0, {}, {})));
  EXPECT_TRUE(MUST(db().verify_execution_claim("gone", "w1", 0, {}, {})));
}

TEST_F(RedisBackendTest, ClaimPurgeSparesRunningJobs) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  // The clock is fixed so that both claims are taken at 1,000,000, which lets the two purge
  // cutoffs below fall on either side of that time.
  clock().set(1'000'000);
  Job running = arrange_job(JobStatus::kRunning);
  Job finished = arrange_job(JobStatus::kRunning);
  ASSERT_TRUE(MUST(db().claim_execution(running.id, "w1")).has_value());
  ASSERT_TRUE(MUST(db().claim_execution(finished.id, "w1")).has_value());
  MUST(db().mark_cancelled(finished.id, std::nullopt, std::nullopt));
  // The archive move took the finished job's claim; put back a stale one.
  auto conn = MUST(redis().connection());
  // A claim is kept in two places, its own key and an index ordered by time. Both are put back,
  // with the time 5, far older than the running job's claim.
  MUST(conn->pipeline({{"SET", redis().keys().exec_claim(finished.id), "w1:5.6"},
                       {"ZADD", redis().keys().exec_claims_by_time(), "5",
                        finished.id}}));
  // The cutoff 999,999 lies above the stale time 5 and below 1,000,000, so only the finished job's
  // claim is old enough. The second cutoff, 2,000,000, covers the running job's claim as well, and
  // 0 shows that its status protects it.
  EXPECT_EQ(MUST(db().purge_execution_claims(999'999)), 1u);
  EXPECT_EQ(MUST(db().purge_execution_claims(2'000'000)), 0u);
  EXPECT_FALSE(MUST(db().verify_execution_claim(running.id, "w1", 0, {}, {})));
  EXPECT_TRUE(MUST(conn->command({"GET", redis().keys().exec_claim(finished.id)}))
                  .is_nil());
}

TEST_F(RedisBackendTest, CancellationCascadesOverADiamondOnce) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  // b and c depend on root; d on b and c (a diamond); r (Running, kept)
  // on c, e on r (e is still cancelled); root on d (a cycle).
  Job root = arrange_job(JobStatus::kPending);
  Job b = arrange_job(JobStatus::kPending);
  Job c = arrange_job(JobStatus::kPending);
  Job d = arrange_job(JobStatus::kPending);
  Job r = arrange_job(JobStatus::kRunning);
  Job e = arrange_job(JobStatus::kPending);
  depend(b, root);
  depend(c, root);
  depend(d, b);
  depend(d, c);
  depend(r, c);
  depend(e, r);
  depend(root, d);  // a cycle ends too
  EXPECT_TRUE(MUST(db().cancel_job(root.id, std::nullopt)));
  // The second call answers false because the root is already archived and there is nothing
  // Pending left to cancel.
  EXPECT_FALSE(MUST(db().cancel_job(root.id, std::nullopt)));

  auto conn = MUST(redis().connection());
  Reply archived = MUST(conn->command({"ZCARD", redis().keys().archived_all()}));
  // Five of the six jobs are archived: root, b, c, d and e. The Running r stays live although the
  // cascade passes through it to reach e.
  EXPECT_EQ(archived.integer, 5);
  for (const Job* j : {&b, &c, &d, &e}) {
    auto got = MUST(db().get_job(j->id, std::nullopt)).value();
    EXPECT_EQ(got.status, JobStatus::kCancelled) << j->id;
    // The error names the job that was cancelled first, not the direct parent: e is three edges
    // away, by way of c and r, and still names root.
    EXPECT_EQ(got.error, "dependency cancelled: " + root.id);
  }
  // The cycle makes root a dependent of d. It must not be cancelled a second time as its own
  // dependent, so its error stays empty.
  EXPECT_EQ(MUST(db().get_job(root.id, std::nullopt))->error, std::nullopt);
  EXPECT_EQ(MUST(db().get_job(r.id, std::nullopt))->status, JobStatus::kRunning);
  expect_consistent(r.id);
  Reply pending = MUST(conn->command({"SCARD", redis().keys().status_set(JobStatus::kPending)}));
  EXPECT_EQ(pending.integer, 0);
}

// A cascade cut short (here by a dependent whose document does not decode)
// is finished by the pending-expiry sweep once it can be: no dependent of a
// cancelled or dead job is left Pending for good.
TEST_F(RedisBackendTest, AnInterruptedCascadeIsFinishedByTheExpirySweep) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  struct Case {
    const char* what;
    JobStatus root_status;
    // Each way of ending the root is reduced to a Status, so that both run through the same steps.
    // cancel_job's yes or no is dropped here; only its error matters.
    std::function<Status(const Job&)> end_root;
    const char* reason;
  };
  const Case cases[] = {
      {"cancel_job", JobStatus::kPending,
       [&](const Job& root) -> Status {
         TOVRIN_TRY(db().cancel_job(root.id, std::nullopt));
         return ok_status();
       },
       "dependency cancelled"},
      {"move_to_dlq", JobStatus::kRunning,
       [&](const Job& root) {
         return db().move_to_dlq(root, "boom", std::nullopt, false);
       },
       "dependency failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // root <- mid <- leaf.
    Job root = arrange_job(c.root_status);
    Job mid = arrange_job(JobStatus::kPending);
    Job leaf = arrange_job(JobStatus::kPending);
    depend(mid, root);
    depend(leaf, mid);
    auto conn = MUST(redis().connection());
    // The good document is kept so that it can be put back unchanged once the cascade has failed
    // on the broken one.
    const std::string text =
        MUST(conn->command({"GET", redis().keys().job(mid.id)})).str;
    MUST(conn->command({"SET", redis().keys().job(mid.id), "{\"id\":"}));
    Status ended = c.end_root(root);
    // The call reports the decode error although the root has already been archived, so a failed
    // result here does not mean that nothing happened.
    ASSERT_FALSE(ended.ok());
    EXPECT_TRUE(ended.error().is_json()) << ended.error().message();
    EXPECT_NE(MUST(db().get_job(root.id, std::nullopt))->status,
              root.status);  // the root itself is archived
    MUST(conn->command({"SET", redis().keys().job(mid.id), text}));
    // Repairing mid's document does not restart anything by itself: the cascade stopped at mid, so
    // leaf was never reached and is still Pending.
    EXPECT_EQ(MUST(db().get_job(leaf.id, std::nullopt))->status,
              JobStatus::kPending);

    // The sweep returns 0 because no job had passed an expiry time. Jobs cancelled while it
    // finishes an old cascade are not counted as expired.
    EXPECT_EQ(MUST(db().expire_pending_jobs(now())), 0u);
    for (const Job* j : {&mid, &leaf}) {
      Job got = MUST(db().get_job(j->id, std::nullopt)).value();
      EXPECT_EQ(got.status, JobStatus::kCancelled) << j->id;
      // The sweep must still know which job started the cascade and why, so the text is the one an
      // uninterrupted cascade would have written, for mid and leaf alike.
      EXPECT_EQ(got.error, std::string(c.reason) + ": " + root.id);
    }
    // The record of unfinished cascades is gone once the work is done. Redis removes a collection
    // when its last member goes, so EXISTS answers 0.
    EXPECT_EQ(MUST(conn->command({"EXISTS",
                                  redis().keys().unfinished_cascades()}))
                  .integer,
              0);
  }
}

TEST_F(RedisBackendTest, RevokeAndPurgeCancelPendingJobsOnly) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  Job p1 = arrange_job(JobStatus::kPending);
  Job p2 = arrange_job(JobStatus::kPending);
  Job run = arrange_job(JobStatus::kRunning);
  Job dependent = arrange_job(JobStatus::kPending);
  depend(dependent, p1);
  // Every job of "q" runs "task": the dependent goes as purged or by the
  // cascade, whichever reaches it first; either way it never runs.
  EXPECT_EQ(MUST(db().revoke_task("other-task")), 0u);
  const std::uint64_t n = MUST(db().purge_queue("q"));
  // The three are p1, p2 and the dependent; the Running job is neither counted nor touched. Only
  // p2's error text is compared, since the dependent's depends on which path reached it.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(MUST(db().get_job(p2.id, std::nullopt))->error, "purged");
  EXPECT_EQ(MUST(db().get_job(dependent.id, std::nullopt))->status,
            JobStatus::kCancelled);
  expect_consistent(run.id);
}

// Every way a claim is written keeps it for the job's timeout and a day
// more: an attempt of a job with a three-day timeout still holds its claim
// (and may complete) when a claim of a fixed day would long be gone.
TEST_F(RedisBackendTest, EveryClaimLivesPastItsJobsTimeout) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  constexpr std::int64_t kDay = 86'400'000;
  auto job_with_timeout = [&](JobStatus status, std::int64_t timeout_ms) {
    Job job = new_job(request("long"));
    job.timeout_ms = timeout_ms;
    job.status = status;
    if (status == JobStatus::kRunning) job.started_at = now();
    auto inserted = redis().TEST_insert_job(job);
    EXPECT_TRUE(inserted.ok() && inserted.value());
    return job;
  };
  // PTTL answers -2 for a missing key and -1 for a key without an expiry. Both are below the lower
  // bounds used later, so a claim that was never written or never expires fails the test too.
  auto claim_ttl = [&](const Job& job) -> Result<std::int64_t> {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, redis().connection());
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, conn->command({"PTTL", redis().keys().exec_claim(job.id)}));
    return r.integer;
  };
  struct Case {
    const char* what;
    JobStatus status;
    std::function<void(const Job&)> claim;
  };
  const Case cases[] = {
      {"claim_execution", JobStatus::kRunning,
       [&](const Job& job) {
         EXPECT_TRUE(MUST(db().claim_execution(job.id, "w1")).has_value());
       }},
      {"claim_executions", JobStatus::kRunning,
       [&](const Job& job) {
         EXPECT_TRUE(MUST(db().claim_executions({job.id}, "w1"))[0].has_value());
       }},
      {"dequeue_and_claim_batch", JobStatus::kPending,
       [&](const Job& job) {
         auto batch = MUST(db().dequeue_and_claim_batch(
             {"long"}, now(), std::nullopt, 1, {}, "w1"));
         ASSERT_EQ(batch.jobs.size(), 1u);
         EXPECT_EQ(batch.jobs[0].id, job.id);
       }},
      {"reclaim_execution", JobStatus::kRunning,
       [&](const Job& job) {
         auto conn = MUST(redis().connection());
         // The old claim is written by hand with no expiry, so the lifetime measured afterwards
         // can only come from the reclaim.
         MUST(conn->command({"SET", redis().keys().exec_claim(job.id), "w0:1.2"}));
         EXPECT_TRUE(
             MUST(db().reclaim_execution(job.id, "w0", "w1")).has_value());
       }},
      {"step commit without a claim", JobStatus::kRunning,
       [&](const Job& job) {
         // Nobody has claimed the job, so the commit has to write the claim itself for a lifetime
         // to be found. False means that the step was stored now and not replayed.
         EXPECT_FALSE(MUST(db().commit_step(
             StepToCommit{job.id, "a", Bytes{1}, 0, StepKind::kRun}, "w1", 0,
             std::nullopt, {}, std::nullopt)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each measurement starts from empty data. The dequeue case asks queue "long" for one job and
    // expects its own, so one left from an earlier case could be handed out instead.
    MUST(clear_data());
    const Job slow = job_with_timeout(c.status, 3 * kDay);
    c.claim(slow);
    EXPECT_GT(MUST(claim_ttl(slow)), 3 * kDay);
    MUST(clear_data());
    const Job quick = job_with_timeout(c.status, 60'000);
    c.claim(quick);
    EXPECT_GT(MUST(claim_ttl(quick)), kDay);
    // A timeout of 60,000 ms gives a full life of 86,460,000 ms. The time left only shrinks, so it
    // may not exceed that, and it stays above one day unless a whole minute passes before it is
    // read.
    EXPECT_LE(MUST(claim_ttl(quick)), kDay + 60'000);
  }
}

TEST_F(RedisBackendTest, RunningJobsGoBackToPendingUnderTheirFence) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  Job job = arrange_job(JobStatus::kRunning);
  const std::int64_t epoch = MUST(db().claim_execution(job.id, "w1")).value();
  // The owner and attempt are right and only the epoch is off by one, yet the retry is refused. It
  // must also change nothing: the valid retry after it finds the job Running and brings the count
  // to exactly 1.
  CoreError lost = MUST_FAIL(db().retry_job(job.id, 5, std::nullopt,
                                            ClaimFence{"w1", 0, epoch + 1}));
  EXPECT_TRUE(lost.is_claim_lost()) << lost.message();
  MUST(db().retry_job(job.id, 5, std::nullopt, ClaimFence{"w1", 0, epoch}));
  Job after = MUST(db().get_job(job.id, std::nullopt)).value();
  EXPECT_EQ(after.status, JobStatus::kPending);
  EXPECT_EQ(after.retry_count, 1);
  EXPECT_EQ(after.scheduled_at, 5);
  expect_consistent(job.id);
  // Superseded: the job is no longer Running.
  EXPECT_TRUE(MUST_FAIL(db().retry_job(job.id, 5, std::nullopt, {})).is_not_found());
  EXPECT_TRUE(MUST_FAIL(db().reschedule_job(job.id, 5, std::nullopt)).is_not_found());
  EXPECT_FALSE(MUST(db().requeue_job(job.id, 7)));

  Job stuck = arrange_job(JobStatus::kRunning);
  ASSERT_TRUE(MUST(db().claim_execution(stuck.id, "w1")).has_value());
  // Unlike a retry, a requeue leaves the retry count at 0. The old holder still loses its claim,
  // even though the attempt number it knows is unchanged.
  EXPECT_TRUE(MUST(db().requeue_job(stuck.id, 7)));
  EXPECT_TRUE(MUST(db().verify_execution_claim(stuck.id, "w1", 0, {}, {})));
  EXPECT_EQ(MUST(db().get_job(stuck.id, std::nullopt))->retry_count, 0);
  expect_consistent(stuck.id);
}

TEST_F(RedisBackendTest, ProgressRacingRetryNeverSplitsStatusFromItsSet) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  // One round may happen to run the two threads one after the other, so the race is repeated with
  // a fresh job each time.
  for (int round = 0; round < 40; ++round) {
    Job job = arrange_job(JobStatus::kRunning);
    std::atomic<bool> go{false};
    std::thread progress([&] {
      while (!go.load()) std::this_thread::yield();
      // The updates run from 0 to 100 in steps of 5. Some may land after the retry has made the
      // job Pending, and those must succeed as well.
      for (std::uint32_t p = 0; p <= 20; ++p) {
        MUST(db().update_progress(job.id, p * 5, std::nullopt));
      }
    });
    std::thread retry([&] {
      while (!go.load()) std::this_thread::yield();
      MUST(db().retry_job(job.id, 100, std::nullopt, {}));
    });
    go = true;
    progress.join();
    retry.join();
    Job after = MUST(db().get_job(job.id, std::nullopt)).value();
    EXPECT_EQ(after.status, JobStatus::kPending);
    EXPECT_EQ(after.retry_count, 1);
    // A writer that stored a whole document from an old read would break one of these checks: a
    // stale progress write brings back Running while the id sits in the Pending set, and a stale
    // retry write loses the final 100.
    EXPECT_EQ(after.progress, 100);
    expect_consistent(job.id);
  }
  // No job "x" exists, yet the error is about the range, so the value is refused before the
  // missing job matters.
  EXPECT_EQ(MUST_FAIL(db().update_progress("x", 101, std::nullopt)).message(),
            "progress must be between 0 and 100");
}

TEST_F(RedisBackendTest, StepScriptsAnswerEveryRefusal) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  Job job = arrange_job(JobStatus::kRunning, std::string("t"));
  const std::int64_t epoch = MUST(db().claim_execution(job.id, "w1")).value();
  // Owner, attempt, epoch and namespace are fixed here and valid, so each refusal below comes from
  // the position, key, result or limits that the case passes in.
  auto commit = [&](std::int32_t seq, std::string key, std::string result,
                    StepLimits limits = {}) {
    StepToCommit s{job.id, std::move(key), Bytes(result.begin(), result.end()), seq,
                   StepKind::kRun};
    return db().commit_step(s, "w1", 0, epoch, limits, std::string("t"));
  };
  // The first commit stores the step and answers false. The same position, key and result again is
  // a replay and answers true, without storing a second step.
  EXPECT_FALSE(MUST(commit(0, "a", "1")));
  EXPECT_TRUE(MUST(commit(0, "a", "1")));
  // One step of 1 byte is stored, so the limit cases add up as 1 + 1 = 2 steps against 1, 1 + 2 =
  // 3 total bytes against 2, and 3 bytes in one step against 2. The other limits stay at their
  // maximum so that only one can trip.
  struct Case {
    std::int32_t seq;
    std::string key;
    std::string result;
    StepLimits limits;
    std::string error;
  } cases[] = {
      {0, "b", "1", {}, "expected a run step 'a', found a run step 'b'"},
      {0, "a", "2", {}, "expected the stored result of 'a', found a different "
                        "result for the same step"},
      {1, "a", "1", {}, "expected an unused step key, found 'a', already "
                        "committed at position 0"},
      {2, "c", "1", {}, "expected the next unused position, found position 2"},
      {1, "c", "1", StepLimits{1, kMaxTotalBytes, kMaxResultBytes},
       "step 'c' exceeds the step count limit: 2 > 1"},
      {1, "c", "12", StepLimits{kMaxStepCount, 2, kMaxResultBytes},
       "step 'c' exceeds the total bytes limit: 3 > 2"},
      {1, "c", "123", StepLimits{kMaxStepCount, kMaxTotalBytes, 2},
       "step 'c' exceeds the step bytes limit: 3 > 2"},
  };
  for (const Case& c : cases) {
    CoreError e = MUST_FAIL(commit(c.seq, c.key, c.result, c.limits));
    EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
  }
  // Position 1 and key "z" would both be acceptable, so only the wrong epoch can cause this
  // refusal, and it is reported as a lost claim, not as a step mismatch.
  EXPECT_TRUE(MUST_FAIL(db().commit_step(
                  StepToCommit{job.id, "z", {}, 1, StepKind::kRun}, "w1", 0,
                  epoch + 1, {}, std::nullopt))
                  .is_claim_lost());

  // A sleep ends the attempt: Pending at the wake time, claim released.
  StepToCommit nap{job.id, "nap", {}, 1, StepKind::kSleep};
  // The sleep takes position 1, which is free only because none of the refused commits stored
  // anything. The outcome holds whether it was a replay, and the wake time.
  EXPECT_EQ(MUST(db().commit_sleep(nap, "w1", 0, epoch, 777, {}, std::string("t"))),
            (SleepOutcome{false, 777}));
  Job slept = MUST(db().get_job(job.id, std::nullopt)).value();
  EXPECT_EQ(slept.status, JobStatus::kPending);
  EXPECT_EQ(slept.scheduled_at, 777);
  expect_consistent(job.id);
  EXPECT_TRUE(MUST(db().verify_execution_claim(job.id, "w1", 0, {}, {})));

  auto steps = MUST(db().load_steps(job.id, std::string("t")));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].step_key, "a");
  EXPECT_EQ(steps[0].result, Bytes{'1'});
  EXPECT_EQ(steps[1].kind, "sleep");
  EXPECT_EQ(steps[1].wake_at, 777);
  // Asking under another namespace gives an empty list and no error, so a caller cannot tell it
  // from a job without steps.
  EXPECT_TRUE(MUST(db().load_steps(job.id, std::string("u"))).empty());
  EXPECT_EQ(MUST(db().load_steps(job.id, std::nullopt)).size(), 2u);
}

TEST_F(RedisBackendTest, ASleepReplayedByALaterAttemptKeepsItsDeadline) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  Job job = arrange_job(JobStatus::kRunning);
  StepToCommit nap{job.id, "nap", {}, 0, StepKind::kSleep};
  EXPECT_EQ(MUST(db().commit_sleep(nap, "w1", 0, {}, 500, {}, std::nullopt)),
            (SleepOutcome{false, 500}));
  // The job runs again (a later attempt of the same retry count).
  auto conn = MUST(redis().connection());
  // No call puts a sleeping job straight back to Running here, so it is done by hand. The
  // document, both status sets and the queue's pending index must all change, or the consistency
  // check at the end would fail on the setup.
  auto read = MUST(read_live_job(*conn, redis().keys(), job.id)).value();
  Job running = read.job;
  running.status = JobStatus::kRunning;
  MUST(conn->pipeline({{"SET", redis().keys().job(job.id), json::encode(running)},
                       {"SMOVE", redis().keys().status_set(JobStatus::kPending),
                        redis().keys().status_set(JobStatus::kRunning), job.id},
                       {"ZREM", redis().keys().queue_pending("q"), job.id}}));
  // The second attempt asks for 9999 but gets the stored 500 and true for a replay, and the job is
  // scheduled for 500 again. Otherwise each restart would push the wake time further away.
  EXPECT_EQ(MUST(db().commit_sleep(nap, "w2", 0, {}, 9999, {}, std::nullopt)),
            (SleepOutcome{true, 500}));
  EXPECT_EQ(MUST(db().get_job(job.id, std::nullopt))->scheduled_at, 500);
  expect_consistent(job.id);
}

TEST_F(RedisBackendTest, SweepsExpireAtTheBoundaryAndFindTimeouts) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  auto with_expiry = [&](std::int64_t at) {
    Job j = new_job(request("q"));
    j.expires_at = at;
    auto inserted = redis().TEST_insert_job(j);
    EXPECT_TRUE(inserted.ok() && inserted.value());
    return j;
  };
  // A job expires only when its time is strictly before the sweep's: at 1000, the one with 1000
  // stays and the one with 999 goes.
  Job stays = with_expiry(1000);
  Job goes = with_expiry(999);
  Job dependent = arrange_job(JobStatus::kPending);
  depend(dependent, goes);
  // Only the job that expired is counted. Its dependent is cancelled in the same sweep, with a
  // reason that names it, but does not add to the result.
  EXPECT_EQ(MUST(db().expire_pending_jobs(1000)), 1u);
  Job gone = MUST(db().get_job(goes.id, std::nullopt)).value();
  EXPECT_EQ(gone.status, JobStatus::kCancelled);
  EXPECT_EQ(gone.error, "expired");
  EXPECT_EQ(gone.completed_at, 1000);
  EXPECT_EQ(MUST(db().get_job(dependent.id, std::nullopt))->error,
            "dependency cancelled: " + goes.id);
  expect_consistent(stays.id);

  Job run = new_job(request("q"));
  run.status = JobStatus::kRunning;
  run.started_at = 1000;
  run.timeout_ms = 500;
  ASSERT_TRUE(MUST(redis().TEST_insert_job(run)));
  arrange_job(JobStatus::kRunning);  // no start time: never timed out
  // Started at 1000 with a timeout of 500, the job reaches its limit at 1500 and is not late yet;
  // at 1501 it is.
  EXPECT_TRUE(MUST(db().list_timed_out_jobs(1500, std::nullopt)).empty());
  auto late = MUST(db().list_timed_out_jobs(1501, std::nullopt));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].id, run.id);
  EXPECT_TRUE(MUST(db().list_timed_out_jobs(1501, std::string("x"))).empty());
}

TEST_F(RedisBackendTest, SweepsReadEveryPageOfALargeIndex) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  // More jobs than one page of documents: every page is read.
  constexpr std::size_t kJobs = kHistoryBatch + 3;
  for (std::size_t i = 0; i < kJobs; ++i) {
    Job pending = new_job(request("q"));
    pending.expires_at = 999;
    ASSERT_TRUE(MUST(redis().TEST_insert_job(pending)));
    Job run = new_job(request("q"));
    run.status = JobStatus::kRunning;
    run.started_at = 1000;
    run.timeout_ms = 500;
    ASSERT_TRUE(MUST(redis().TEST_insert_job(run)));
  }
  // Expired jobs leave the pending index while the sweep is still paging through it. Stepping by a
  // plain offset over the shrinking index would skip entries, so the full count matters here.
  EXPECT_EQ(MUST(db().expire_pending_jobs(1000)), kJobs);
  EXPECT_EQ(MUST(db().list_timed_out_jobs(1501, std::nullopt)).size(), kJobs);
}

TEST_F(RedisBackendTest, CountsAddLiveAndArchivedAndHonourTheNamespace) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  arrange_job(JobStatus::kPending);
  arrange_job(JobStatus::kPending, std::string("acme"));
  Job run = arrange_job(JobStatus::kRunning, std::string("acme"));
  Job cancelled = arrange_job(JobStatus::kPending);
  ASSERT_TRUE(MUST(db().cancel_job(cancelled.id, std::nullopt)));
  // The cancelled job exists only in the archive and the other three only among live jobs, so
  // these totals are right only if both are added up.
  QueueStats all;
  all.pending = 2;
  all.running = 1;
  all.cancelled = 1;
  EXPECT_EQ(MUST(db().stats(std::nullopt)), all);
  EXPECT_EQ(MUST(db().stats_by_queue("q", std::nullopt)), all);
  // The cancelled job has no namespace, so its count stays 0 here, and only one of the two Pending
  // jobs belongs to "acme".
  QueueStats acme;
  acme.pending = 1;
  acme.running = 1;
  EXPECT_EQ(MUST(db().stats(std::string("acme"))), acme);
  EXPECT_EQ(MUST(db().stats_by_queue("q", std::string("acme"))), acme);
  // A queue that has never held a job gives all zeros and not an error.
  EXPECT_EQ(MUST(db().stats_by_queue("other", std::nullopt)), QueueStats{});
  EXPECT_EQ(MUST(db().count_pending_by_queue("q")), 2);
  EXPECT_EQ(MUST(db().count_running_by_task(run.task_name, std::nullopt)), 1);
  EXPECT_EQ(MUST(db().count_running_by_task(run.task_name, std::string("x"))), 0);
}

}  // namespace
}  // namespace tovrin::storage::redis_backend
