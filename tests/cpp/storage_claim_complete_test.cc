// SPDX-License-Identifier: Apache-2.0
// Claiming, execution claims, completion and retry on every backend, with
// the fence that keeps a superseded attempt from changing anything.
#include <gtest/gtest.h>

#include "core/storage/sql_common/bytes_read_probe.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using storage::ClaimFence;
using storage::CompletedJob;

class StorageClaimTest : public testing_util::StorageTest {
 protected:
  // Execution claim rows of the SQL kinds (no operation counts them).
  std::string claim_rows() const {
    return peek_scalar("SELECT COUNT(*) FROM execution_claims");
  }
};

TEST_P(StorageClaimTest, DispatchOrderDueTimeAndNamespace) {
  NewJob a = request("q");
  a.scheduled_at = 1000;
  NewJob b = request("q");
  b.scheduled_at = 2000;
  NewJob high = request("q");
  high.scheduled_at = 3000;
  high.priority = 5;
  NewJob later = request("q");
  later.scheduled_at = 5000;
  NewJob ns = request("q");
  ns.namespace_ = "tenant";
  const Job ja = MUST(put(a)), jb = MUST(put(b)), jh = MUST(put(high));
  const Job jl = MUST(put(later));
  const Job jn = MUST(put(ns));

  // Newest first within a priority where the queue asks for it; Redis
  // serves every queue oldest first.
  storage::LifoQueues lifo{{"q", 1}};
  auto first = MUST(db().dequeue({"q"}, 3000, std::nullopt, lifo));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, jh.id);
  EXPECT_EQ(first->status, JobStatus::kRunning);
  EXPECT_EQ(first->started_at, 3000);
  EXPECT_EQ(MUST(db().dequeue({"q"}, 3000, std::nullopt, lifo))->id,
            is_redis() ? ja.id : jb.id);
  EXPECT_EQ(MUST(db().dequeue({"q"}, 3000, std::nullopt, {}))->id,
            is_redis() ? jb.id : ja.id);
  // Not yet due; other namespace invisible without one.
  EXPECT_FALSE(MUST(db().dequeue({"q"}, 4999, std::nullopt, {})));
  EXPECT_EQ(MUST(db().dequeue({"q"}, 5000, std::nullopt, {}))->id, jl.id);
  EXPECT_EQ(MUST(db().dequeue({"q"}, 5000, "tenant", {}))->id, jn.id);
  EXPECT_FALSE(MUST(db().dequeue({}, 5000, std::nullopt, {})));
}

// The dispatch order holds over every due job, not only over the first
// page a claim reads: newest first where the queue asks for it (Redis
// serves every queue oldest first), oldest first otherwise.
TEST_P(StorageClaimTest, DispatchOrderHoldsBeyondTheFirstPage) {
  constexpr int kJobs = 150;
  std::vector<NewJob> requests(kJobs, request("q"));
  for (int i = 0; i < kJobs; ++i) requests[i].scheduled_at = 1000 + i;
  const std::vector<Job> jobs = MUST(db().enqueue_batch(requests));
  const storage::LifoQueues lifo{{"q", 1}};
  const bool newest_first = !is_redis();
  auto expected = [&](int nth) {
    return jobs[newest_first ? kJobs - 1 - nth : nth].id;
  };
  for (int nth = 0; nth < 3; ++nth) {
    auto job = MUST(db().dequeue({"q"}, 5000, std::nullopt, lifo));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, expected(nth)) << nth;
  }
  auto batch = MUST(db().dequeue_batch({"q"}, 5000, std::nullopt, 3, lifo));
  ASSERT_EQ(batch.size(), 3u);
  for (int nth = 3; nth < 6; ++nth) {
    EXPECT_EQ(batch[nth - 3].id, expected(nth)) << nth;
  }
  // Without the flag, oldest first everywhere.
  EXPECT_EQ(MUST(db().dequeue({"q"}, 5000, std::nullopt, {}))->id,
            jobs[newest_first ? 0 : 6].id);
}

TEST_P(StorageClaimTest, ExpiryAndDependenciesAtClaimTime) {
  NewJob expired = request("q");
  expired.expires_at = 999;
  NewJob edge = request("q");
  edge.expires_at = 1000;
  const Job je = MUST(put(expired)), jg = MUST(put(edge));
  auto got = MUST(db().dequeue({"q"}, 1000, std::nullopt, {}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, jg.id);
  EXPECT_EQ(MUST(status_of(je.id)), "archived:5");
  auto archived = MUST(db().get_job(je.id, std::nullopt));
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->completed_at, 1000);
  EXPECT_EQ(archived->error, "expired before execution");

  // A dependent waits for its dependency and runs after it completes.
  const Job dep = MUST(put(request("d")));
  NewJob child = request("c");
  child.depends_on = {dep.id};
  const Job jc = MUST(put(child));
  EXPECT_FALSE(MUST(db().dequeue({"c"}, now(), std::nullopt, {})));
  auto [running, epoch] = MUST(claim_next("d"));
  MUST(db().complete_job(running.id, std::nullopt, std::nullopt,
                         ClaimFence{"w1", 0, epoch}));
  EXPECT_EQ(MUST(db().dequeue({"c"}, now(), std::nullopt, {}))->id, jc.id);
}

TEST_P(StorageClaimTest, BatchTakesQueuesInOrder) {
  for (int i = 0; i < 2; ++i) MUST(put(request("A")));
  for (int i = 0; i < 5; ++i) MUST(put(request("B")));
  EXPECT_TRUE(
      MUST(db().dequeue_batch({"A", "B"}, now(), std::nullopt, 0, {})).empty());
  auto jobs = MUST(db().dequeue_batch({"A", "B"}, now(), std::nullopt, 3, {}));
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].queue, "A");
  EXPECT_EQ(jobs[1].queue, "A");
  EXPECT_EQ(jobs[2].queue, "B");
}

TEST_P(StorageClaimTest, BatchWindowCountsHeldAndExpiredRows) {
  // limit 2 scans 8 rows. In due order: a claimable job, an expired one,
  // five held back by a pending dependency, then two claimable ones: the
  // window ends at the first of those two.
  const Job blocker = MUST(put(request("elsewhere")));
  auto add = [&](const std::string& queue, std::int64_t due, bool held,
                 bool expired) {
    NewJob r = request(queue);
    r.scheduled_at = due;
    if (held) r.depends_on = {blocker.id};
    if (expired) r.expires_at = 50;
    return put(r);
  };
  std::vector<std::string> ids;
  ids.push_back(MUST(add("q", 1, false, false)).id);
  ids.push_back(MUST(add("q", 2, false, true)).id);
  for (int i = 0; i < 5; ++i)
    ids.push_back(MUST(add("q", 3 + i, true, false)).id);
  ids.push_back(MUST(add("q", 8, false, false)).id);
  ids.push_back(MUST(add("q", 9, false, false)).id);
  auto got = MUST(db().dequeue_batch({"q"}, 100, std::nullopt, 2, {}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, ids[0]);
  EXPECT_EQ(got[1].id, ids[7]);
  EXPECT_EQ(got[1].status, JobStatus::kRunning);
  EXPECT_EQ(got[1].started_at, 100);
  EXPECT_EQ(MUST(status_of(ids[1])), "archived:5");
  EXPECT_EQ(MUST(status_of(ids[8])), "live:0");
  // Now the window holds the five held rows and the last job.
  got = MUST(db().dequeue_batch({"q"}, 100, std::nullopt, 2, {}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, ids[8]);

  // limit 1 scans 4 rows: three held then a claimable one is within reach,
  // four held are not.
  auto queue = [&](const std::string& name, int held,
                   int free) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < held + free; ++i) {
      TOVRIN_ASSIGN_OR_RETURN(Job j, add(name, i + 1, i < held, false));
      out.push_back(j.id);
    }
    return out;
  };
  const auto reach = MUST(queue("r", 3, 2));
  got = MUST(db().dequeue_batch({"r"}, 100, std::nullopt, 1, {}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, reach[3]);
  MUST(queue("s", 4, 1));
  // Redis pages past jobs held back by their dependencies instead.
  EXPECT_EQ(MUST(db().dequeue_batch({"s"}, 100, std::nullopt, 1, {})).size(),
            GetParam() == storage::BackendKind::kRedis ? 1u : 0u);
}

TEST_P(StorageClaimTest, BatchClaimWritesClaimRowsWithTheJobs) {
  NewJob low = request("q");
  low.priority = -1;
  const Job stale = MUST(put(request("q"))), fresh = MUST(put(request("q")));
  const Job last = MUST(put(low));
  // A claim row left from an earlier attempt of a job now Pending again.
  ASSERT_EQ(MUST(db().dequeue_batch({"q"}, now(), std::nullopt, 1, {})).size(),
            1u);
  ASSERT_TRUE(MUST(db().claim_execution(stale.id, "old")));
  MUST(db().reschedule_job(stale.id, 0, std::nullopt));

  const std::int64_t at = now();
  auto batch =
      MUST(db().dequeue_and_claim_batch({"q"}, at, std::nullopt, 2, {}, "w1"));
  ASSERT_FALSE(batch.claim_error);
  ASSERT_EQ(batch.jobs.size(), 2u);
  ASSERT_EQ(batch.epochs.size(), 2u);
  EXPECT_EQ(batch.jobs[0].id, stale.id);
  EXPECT_EQ(batch.jobs[1].id, fresh.id);
  for (const Job& j : batch.jobs) {
    EXPECT_EQ(j.status, JobStatus::kRunning);
    EXPECT_EQ(j.started_at, at);
    EXPECT_EQ(j.payload, MUST(db().get_job(j.id, std::nullopt))->payload);
  }
  // The stale row is not the caller's: no epoch, and it stays as it was.
  EXPECT_FALSE(batch.epochs[0]);
  ASSERT_TRUE(batch.epochs[1]);
  EXPECT_FALSE(MUST(db().verify_execution_claim(
      fresh.id, "w1", 0, *batch.epochs[1], std::nullopt)));
  EXPECT_TRUE(MUST(db().verify_execution_claim(stale.id, "w1", 0, std::nullopt,
                                               std::nullopt)));
  EXPECT_EQ(MUST(db().get_job(last.id, std::nullopt))->status,
            JobStatus::kPending);
  EXPECT_TRUE(MUST(db().dequeue_and_claim_batch({"other"}, now(), std::nullopt,
                                                5, {}, "w1"))
                  .jobs.empty());
}

TEST_P(StorageClaimTest, ALargePayloadStaysInTheStoreUntilReadUnderItsClaim) {
  Bytes large(storage::kPayloadClaimBytes + 1);
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
  }
  NewJob big = request("q");
  big.payload = large;
  NewJob gone = big;
  gone.expires_at = 999;
  NewJob unique = big;
  unique.queue = "u";
  unique.unique_key = "k";
  const Job expired = MUST(put(gone));
  const Job jb = MUST(put(big)), js = MUST(put(request("q")));
  const Job holder = MUST(db().enqueue_unique(unique)).first;

  auto batch =
      MUST(db().dequeue_and_claim_batch({"q"}, 1000, std::nullopt, 5, {}, "w1"));
  ASSERT_EQ(batch.jobs.size(), 2u);
  ASSERT_EQ(batch.jobs[0].id, jb.id);
  // The claim left the large payload where it is; the small one came along.
  EXPECT_TRUE(batch.jobs[0].payload_in_store);
  EXPECT_TRUE(batch.jobs[0].payload.empty());
  EXPECT_FALSE(batch.jobs[1].payload_in_store);
  EXPECT_EQ(batch.jobs[1].payload, js.payload);
  // An expired large candidate is archived with its payload.
  EXPECT_EQ(MUST(db().get_job(expired.id, std::nullopt))->payload, large);

  ASSERT_TRUE(batch.epochs[0]);
  const std::int64_t epoch = *batch.epochs[0];
  EXPECT_EQ(MUST(db().read_payload(jb.id, std::nullopt,
                                   ClaimFence{"w1", 0, epoch})),
            std::optional<Bytes>(large));
  // Read only under the claim: another owner, epoch, attempt or namespace
  // reads nothing.
  for (const auto& [fence, ns] :
       std::vector<std::pair<ClaimFence, std::optional<std::string>>>{
           {ClaimFence{"w2", 0, epoch}, std::nullopt},
           {ClaimFence{"w1", 0, epoch + 1}, std::nullopt},
           {ClaimFence{"w1", 1, epoch}, std::nullopt},
           {ClaimFence{"w1", 0, epoch}, std::string("other")}}) {
    EXPECT_FALSE(MUST(db().read_payload(jb.id, ns, fence)))
        << fence.owner << " " << fence.attempt;
  }
  EXPECT_FALSE(MUST(db().read_payload("no-such-job", std::nullopt,
                                      ClaimFence{"w1", 0, epoch})));
  // A dead letter of a job claimed without its payload keeps the payload.
  MUST(db().move_to_dlq(batch.jobs[0], "boom", std::nullopt, false,
                        ClaimFence{"w1", 0, epoch}));
  auto dead = MUST(db().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(dead.size(), 1u);
  const std::string again_id = MUST(db().retry_dead(dead[0].id, std::nullopt));
  EXPECT_EQ(MUST(db().get_job(again_id, std::nullopt))->payload, large);
  // The live holder of a unique key is found without reading its payload.
  NewJob again = unique;
  again.payload = Bytes{1};
  auto [found, existing] = MUST(db().enqueue_unique(again));
  EXPECT_TRUE(existing);
  EXPECT_EQ(found.id, holder.id);
  if (has_sql()) {
    EXPECT_TRUE(found.payload_in_store);
  }
}

// The payload read is fenced exactly as an outcome's write is (the fence
// verify_execution_claim checks): whatever the job's state, its claim row
// and the caller's owner, epoch, attempt and namespace, it reads the
// payload where that fence passes and nothing where it fails.
TEST_P(StorageClaimTest, APayloadReadPassesWhereTheClaimFenceDoes) {
  const Bytes large(storage::kPayloadClaimBytes + 1, 5);
  NewJob big = request("q");
  big.payload = large;
  big.namespace_ = "ns";
  const Job jb = MUST(put(big));
  auto batch = MUST(db().dequeue_and_claim_batch(
      {"q"}, 1000, std::string("ns"), 1, {}, "w1"));
  ASSERT_EQ(batch.jobs.size(), 1u);
  ASSERT_TRUE(batch.jobs[0].payload_in_store);
  const std::int64_t epoch = *batch.epochs[0];
  const std::vector<ClaimFence> fences{
      {"w1", 0, epoch},     {"w1", 0, std::nullopt}, {"w2", 0, epoch},
      {"w2", 0, std::nullopt}, {"w1", 0, epoch + 1}, {"w1", 1, epoch}};
  const std::vector<std::optional<std::string>> spaces{
      std::nullopt, std::string("ns"), std::string("other")};
  // Each case checked against the fence in `state`; `passed` counts the
  // reads that passed.
  auto agree = [&](const std::string& state, int& passed) {
    passed = 0;
    for (const ClaimFence& fence : fences) {
      for (const std::optional<std::string>& ns : spaces) {
        const auto read = MUST(db().read_payload(jb.id, ns, fence));
        const bool lost = MUST(db().verify_execution_claim(
            jb.id, fence.owner, fence.attempt, fence.epoch, ns));
        const std::string what = state + ": " + fence.owner + " attempt " +
                                 std::to_string(fence.attempt) +
                                 (fence.epoch ? " with its epoch" : "") +
                                 " in " + ns.value_or("any namespace");
        EXPECT_EQ(read.has_value(), !lost) << what;
        if (read) {
          EXPECT_EQ(*read, large) << what;
          ++passed;
        }
      }
    }
  };
  int passed = 0;
  agree("claimed", passed);
  EXPECT_GT(passed, 0);
  MUST(db().clear_execution_claim(jb.id, std::nullopt));
  agree("without its claim row", passed);
  EXPECT_GT(passed, 0);
  if (has_sql()) {
    MUST(arrange("INSERT INTO execution_claims (job_id, worker_id, "
                 "claimed_at) VALUES ('" + jb.id + "', 'w1', 1000)"));
    agree("claimed without an epoch", passed);
    EXPECT_GT(passed, 0);
  }
  ASSERT_EQ(MUST(db().give_back_jobs(
                {storage::GiveBackJob{jb.id, 2000, ClaimFence{"w1", 0, {}}}},
                std::string("ns"))),
            std::vector<bool>{true});
  agree("given back", passed);
  EXPECT_EQ(passed, 0);
}

// What a worker does with a large job on SQL never brings its payload into
// the process but the read under its claim: the unique and dependency
// checks, the claim, the timed-out and orphan sweeps, the state reads of
// an outcome, progress, retry, completion, the dead-letter move and a
// cancel. Every byte value either engine hands up is noted.
TEST_P(StorageClaimTest, ALargeJobsPayloadComesUpOnlyUnderItsClaim) {
  if (!has_sql()) GTEST_SKIP() << "the Redis tests watch its traffic";
  const Bytes large(storage::kPayloadClaimBytes * 2, 7);
  auto read_none = [] {
    return sql::TEST_take_largest_bytes_read() <= storage::kPayloadClaimBytes;
  };
  NewJob big = request("q");
  big.payload = large;
  big.unique_key = "k";
  big.timeout_ms = 10;
  big.max_retries = 5;
  NewJob spare = request("q");
  spare.payload = large;
  spare.scheduled_at = 5000;
  const Job jb = MUST(put(big)), js = MUST(put(spare));
  sql::TEST_take_largest_bytes_read();

  NewJob again = big;
  again.payload = Bytes{1};
  EXPECT_TRUE(MUST(db().enqueue_unique(again)).second);
  NewJob after = request("later");
  after.depends_on = {jb.id};
  MUST(put(after));
  EXPECT_TRUE(read_none()) << "the unique and dependency checks";

  auto claim = [&](std::int64_t now) -> std::pair<Job, std::int64_t> {
    auto batch =
        db().dequeue_and_claim_batch({"q"}, now, std::nullopt, 1, {}, "w1");
    if (!batch.ok() || batch.value().jobs.size() != 1 ||
        !batch.value().epochs.at(0)) {
      ADD_FAILURE() << "no claim at " << now;
      return {Job{}, 0};
    }
    return {batch.value().jobs[0], *batch.value().epochs[0]};
  };
  auto [first, epoch] = claim(1000);
  EXPECT_TRUE(read_none()) << "the claim";
  ASSERT_EQ(MUST(db().list_timed_out_jobs(5000, std::nullopt)).size(), 1u);
  ASSERT_EQ(MUST(db().recover_orphaned_jobs({"w2"}, 5000, std::nullopt)).size(),
            1u);
  EXPECT_TRUE(read_none()) << "the sweeps";
  const ClaimFence fence{"w1", 0, epoch};
  EXPECT_TRUE(MUST(db().get_job_state(jb.id, std::nullopt))->payload_in_store);
  MUST(db().update_progress(jb.id, 50, std::nullopt));
  MUST(db().retry_job(jb.id, 0, std::nullopt, fence));
  EXPECT_TRUE(read_none()) << "the state read, progress and retry";

  auto [second, epoch2] = claim(1000);
  ASSERT_EQ(second.id, jb.id);
  EXPECT_EQ(MUST(db().read_payload(jb.id, std::nullopt,
                                   ClaimFence{"w1", 1, epoch2})),
            std::optional<Bytes>(large));
  EXPECT_FALSE(read_none()) << "the read under the claim is seen";
  MUST(db().complete_batch(
      {CompletedJob{jb.id, "task", Bytes{1, 2}, 1, ClaimFence{"w1", 1, epoch2}}},
      std::nullopt));
  auto [third, epoch3] = claim(6000);
  ASSERT_EQ(third.id, js.id);
  MUST(db().move_to_dlq(third, "boom", std::nullopt, false,
                        ClaimFence{"w1", 0, epoch3}));
  EXPECT_TRUE(read_none()) << "the completion and the dead-letter move";

  // Each row kept its payload where it went.
  EXPECT_EQ(MUST(status_of(jb.id)), "archived:2");
  EXPECT_EQ(MUST(db().get_job(jb.id, std::nullopt))->payload, large);
  auto dead = MUST(db().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(dead.size(), 1u);
  const std::string back = MUST(db().retry_dead(dead[0].id, std::nullopt));
  EXPECT_EQ(MUST(db().get_job(back, std::nullopt))->payload, large);
  sql::TEST_take_largest_bytes_read();
  auto [fourth, epoch4] = claim(std::int64_t{1} << 50);  // due at the clock
  ASSERT_EQ(fourth.id, back);
  MUST(db().mark_cancelled(back, std::nullopt, ClaimFence{"w1", 0, epoch4}));
  EXPECT_TRUE(read_none()) << "the cancel";
  EXPECT_EQ(MUST(db().get_job(back, std::nullopt))->payload, large);
}

TEST_P(StorageClaimTest, ExecutionClaimsAndReclaim) {
  const Job a = MUST(put(request())), b = MUST(put(request()));
  const Job c = MUST(put(request()));
  // Running, so that verify_execution_claim can look at their claims.
  ASSERT_EQ(
      MUST(db().dequeue_batch({"default"}, now(), std::nullopt, 3, {})).size(),
      3u);
  auto first = MUST(db().claim_execution(a.id, "w1"));
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 0);
  EXPECT_FALSE(MUST(db().claim_execution(a.id, "w2")));
  auto batch = MUST(db().claim_executions({b.id, a.id, c.id}, "w1"));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(batch[0] && batch[2]);
  EXPECT_FALSE(batch[1]);
  // a's claim is still the first one: its owner and its epoch.
  EXPECT_FALSE(
      MUST(db().verify_execution_claim(a.id, "w1", 0, *first, std::nullopt)));
  EXPECT_TRUE(MUST(
      db().verify_execution_claim(a.id, "w1", 0, *first + 1, std::nullopt)));
  EXPECT_FALSE(MUST(db().reclaim_execution(a.id, "nobody", "w3")));
  auto moved = MUST(db().reclaim_execution(a.id, "w1", "w3"));
  ASSERT_TRUE(moved);
  EXPECT_FALSE(
      MUST(db().verify_execution_claim(a.id, "w3", 0, *moved, std::nullopt)));
  EXPECT_TRUE(MUST(
      db().verify_execution_claim(a.id, "w1", 0, std::nullopt, std::nullopt)));
  MUST(
      db().clear_execution_claim(a.id, "other-ns"));  // not the job's namespace
  EXPECT_FALSE(
      MUST(db().verify_execution_claim(a.id, "w3", 0, *moved, std::nullopt)));
  if (has_sql()) {
    EXPECT_EQ(claim_rows(), "3");
  }
  MUST(db().clear_execution_claim(a.id, std::nullopt));
  // Gone: lost for a caller with an epoch; b and c keep theirs.
  EXPECT_TRUE(
      MUST(db().verify_execution_claim(a.id, "w3", 0, *moved, std::nullopt)));
  EXPECT_FALSE(
      MUST(db().verify_execution_claim(b.id, "w1", 0, batch[0], std::nullopt)));
  EXPECT_FALSE(
      MUST(db().verify_execution_claim(c.id, "w1", 0, batch[2], std::nullopt)));
  if (has_sql()) {
    EXPECT_EQ(claim_rows(), "2");
  }
}

TEST_P(StorageClaimTest, VerifyReportsLostClaims) {
  MUST(put(request()));
  auto [job, epoch] = MUST(claim_next("default"));
  struct Case {
    std::string owner;
    std::int32_t attempt;
    std::optional<std::int64_t> epoch;
    std::optional<std::string> ns;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"w1", 0, epoch, std::nullopt, false},
      {"w1", 0, std::nullopt, std::nullopt, false},
      {"w2", 0, epoch, std::nullopt, true},
      {"w1", 1, epoch, std::nullopt, true},
      {"w1", 0, epoch + 1, std::nullopt, true},
      {"w1", 0, epoch, "tenant", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MUST(db().verify_execution_claim(job.id, c.owner, c.attempt,
                                               c.epoch, c.ns)),
              c.lost)
        << c.owner << " " << c.attempt;
  }
  // Claim row gone: lost for a caller with an epoch, not for one without.
  MUST(db().clear_execution_claim(job.id, std::nullopt));
  EXPECT_TRUE(
      MUST(db().verify_execution_claim(job.id, "w1", 0, epoch, std::nullopt)));
  EXPECT_FALSE(MUST(db().verify_execution_claim(job.id, "w1", 0, std::nullopt,
                                                std::nullopt)));
  EXPECT_TRUE(MUST(db().verify_execution_claim("missing", "w1", 0, std::nullopt,
                                               std::nullopt)));
}

TEST_P(StorageClaimTest, CompletionArchivesAndRemovesClaim) {
  const Job pending = MUST(put(request()));
  EXPECT_EQ(MUST_FAIL(db().complete_job(pending.id, std::nullopt, std::nullopt))
                .message(),
            "job not found: " + pending.id);

  auto [job, epoch] = MUST(claim_next("default"));
  MUST_FAIL(db().complete_job(job.id, Bytes{9}, "tenant"));
  const std::int64_t before = now();
  MUST(db().complete_job(job.id, Bytes{9}, std::nullopt,
                         ClaimFence{"w1", 0, epoch}));
  EXPECT_EQ(MUST(status_of(job.id)), "archived:2");
  if (has_sql()) {
    EXPECT_EQ(claim_rows(), "0");
  }
  auto done = MUST(db().get_job(job.id, std::nullopt));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result, Bytes{9});
  EXPECT_GE(*done->completed_at, before);
  EXPECT_FALSE(done->has_deps);
  MUST_FAIL(db().complete_job(job.id, std::nullopt, std::nullopt));
}

// A batch that went through but whose reply was lost: completing a job of
// it again under the same fence is refused as a lost claim, and the job
// reads back completed at that attempt with that result, which is how the
// result handler tells the lost reply from a superseded attempt.
TEST_P(StorageClaimTest, ACompletionRepeatedAfterItWentThroughIsALostClaim) {
  MUST(put(request()));
  auto [job, epoch] = MUST(claim_next("default"));
  const ClaimFence fence{"w1", job.retry_count, epoch};
  MUST(db().complete_batch({{job.id, job.task_name, Bytes{4, 2}, 7, fence}},
                           std::nullopt));
  Status again = db().complete_job(job.id, Bytes{4, 2}, std::nullopt, fence);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is_claim_lost()) << again.error().message();
  auto done = MUST(db().get_job(job.id, std::nullopt));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::kComplete);
  EXPECT_EQ(done->retry_count, fence.attempt);
  EXPECT_EQ(done->result, (Bytes{4, 2}));
}

TEST_P(StorageClaimTest, CompleteBatchIsAllOrNothing) {
  for (int i = 0; i < 3; ++i) MUST(put(request()));
  auto jobs = MUST(db().dequeue_batch({"default"}, now(), std::nullopt, 3, {}));
  ASSERT_EQ(jobs.size(), 3u);
  MUST(db().requeue_job(jobs[1].id, now()));  // no longer running
  std::vector<CompletedJob> batch;
  for (const Job& j : jobs)
    batch.push_back({j.id, j.task_name, Bytes{1}, 42, {}});
  EXPECT_EQ(MUST_FAIL(db().complete_batch(batch, std::nullopt)).message(),
            "job not found: " + jobs[1].id);
  EXPECT_TRUE(MUST(db().list_archived(100, 0, std::nullopt)).empty());
  EXPECT_TRUE(MUST(db().get_metrics(std::nullopt, 0, std::nullopt)).empty());
  batch.erase(batch.begin() + 1);
  MUST(db().complete_batch(batch, std::nullopt));
  const auto metrics = MUST(db().get_metrics(std::nullopt, 0, std::nullopt));
  ASSERT_EQ(metrics.size(), 2u);
  for (const MetricEntry& m : metrics) {
    EXPECT_EQ(m.wall_time_ns, 42);
    EXPECT_EQ(m.memory_bytes, 0);  // stored 0 by every writer, never NULL
    EXPECT_TRUE(m.succeeded);
  }
  MUST(db().complete_batch({}, std::nullopt));
}

TEST_P(StorageClaimTest, CompleteBatchTouchesOnlyTheJobsItNames) {
  // Three of five running jobs: the id lists of a round may be padded, and
  // the two left must keep their rows.
  for (int i = 0; i < 5; ++i) MUST(put(request()));
  auto jobs = MUST(db().dequeue_batch({"default"}, now(), std::nullopt, 5, {}));
  ASSERT_EQ(jobs.size(), 5u);
  std::vector<CompletedJob> batch;
  for (int i = 0; i < 3; ++i) {
    batch.push_back({jobs[i].id, jobs[i].task_name, Bytes{1}, 7, {}});
  }
  MUST(db().complete_batch(batch, std::nullopt));
  for (int i = 0; i < 5; ++i) {
    auto job = MUST(db().get_job(jobs[i].id, std::nullopt));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, i < 3 ? JobStatus::kComplete : JobStatus::kRunning)
        << i;
  }
  EXPECT_EQ(MUST(db().get_metrics(std::nullopt, 0, std::nullopt)).size(), 3u);
}

TEST_P(StorageClaimTest, CompleteBatchChecksEachJobInOrder) {
  for (int i = 0; i < 3; ++i) MUST(put(request()));
  auto jobs = MUST(db().dequeue_batch({"default"}, now(), std::nullopt, 3, {}));
  ASSERT_EQ(jobs.size(), 3u);
  auto epochs = MUST(db().claim_executions({jobs[0].id, jobs[1].id}, "w1"));
  auto done = [&](std::size_t i, std::optional<ClaimFence> fence) {
    return CompletedJob{jobs[i].id, "task", Bytes{7}, 1, std::move(fence)};
  };
  struct Case {
    std::vector<CompletedJob> batch;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Named twice: the second mention finds the job archived already.
      {{done(0, std::nullopt), done(0, std::nullopt)},
       "job not found: " + jobs[0].id},
      {{done(1, ClaimFence{"w1", 0, epochs[1]}),
        done(1, ClaimFence{"w1", 0, epochs[1]})},
       "execution claim lost for job " + jobs[1].id},
      // No claim row: lost for a fence with an epoch, not without one.
      {{done(0, ClaimFence{"w1", 0, epochs[0]}),
        done(2, ClaimFence{"w1", 0, 5})},
       "execution claim lost for job " + jobs[2].id},
      {{done(1, ClaimFence{"w2", 0, std::nullopt})},
       "execution claim lost for job " + jobs[1].id},
      {{done(2, std::nullopt)}, "job not found: " + jobs[2].id},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 4) {
      EXPECT_EQ(
          MUST_FAIL(db().complete_batch(cases[i].batch, std::string("tenant")))
              .message(),
          cases[i].message);
      continue;
    }
    EXPECT_EQ(
        MUST_FAIL(db().complete_batch(cases[i].batch, std::nullopt)).message(),
        cases[i].message);
  }
  EXPECT_TRUE(MUST(db().list_archived(100, 0, std::nullopt)).empty());
  // Jobs 0 and 1 keep their claims; job 2 never had one.
  EXPECT_TRUE(MUST(holds_claim(jobs[0], "w1", epochs[0])));
  EXPECT_TRUE(MUST(holds_claim(jobs[1], "w1", epochs[1])));
  EXPECT_FALSE(MUST(holds_claim(jobs[2], "w1", 5)));
  if (has_sql()) {
    EXPECT_EQ(claim_rows(), "2");
  }
  MUST(db().complete_batch({done(0, ClaimFence{"w1", 0, epochs[0]}),
                            done(1, ClaimFence{"w1", 0, std::nullopt}),
                            done(2, ClaimFence{"w1", 0, std::nullopt})},
                           std::nullopt));
  const auto archived = MUST(db().list_archived(100, 0, std::nullopt));
  ASSERT_EQ(archived.size(), 3u);
  for (const Job& j : archived) {
    EXPECT_EQ(j.status, JobStatus::kComplete);
    EXPECT_EQ(MUST(db().get_job(j.id, std::nullopt))->result, Bytes{7});
  }
  EXPECT_EQ(MUST(db().stats(std::nullopt)),
            (storage::QueueStats{0, 0, 3, 0, 0, 0}));
  if (has_sql()) {
    EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM jobs"), "0");
    EXPECT_EQ(claim_rows(), "0");
  }
}

// One completion writes many archived copies at once; each keeps its own
// optional values, present or absent, whatever its neighbours hold.
TEST_P(StorageClaimTest, CompleteBatchKeepsEachJobsOptionalValues) {
  for (int i = 0; i < 5; ++i) {
    NewJob r = request();
    if (i % 2 == 0) r.metadata = "{\"n\":" + std::to_string(i) + "}";
    if (i == 3) r.unique_key = "key-3";
    MUST(put(std::move(r)));
  }
  auto jobs = MUST(db().dequeue_batch({"default"}, now(), std::nullopt, 5, {}));
  ASSERT_EQ(jobs.size(), 5u);
  std::vector<CompletedJob> batch;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    std::optional<Bytes> result;
    if (i % 3 == 0) result = Bytes{static_cast<std::uint8_t>(i)};
    batch.push_back({jobs[i].id, jobs[i].task_name, result, 1, {}});
  }
  MUST(db().complete_batch(batch, std::nullopt));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto done = MUST(db().get_job(jobs[i].id, std::nullopt));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, JobStatus::kComplete);
    EXPECT_EQ(done->metadata, jobs[i].metadata);
    EXPECT_EQ(done->unique_key, jobs[i].unique_key);
    EXPECT_EQ(done->result, batch[i].result);
    EXPECT_EQ(done->created_at, jobs[i].created_at);
  }
}

// The archived copy is the running row with only status, completed_at and
// result changed; a result keeps its exact bytes, and NULL stays NULL.
TEST_P(StorageClaimTest, CompleteBatchArchivesTheRowAndTheResultExactly) {
  const std::vector<std::optional<Bytes>> results = {
      std::nullopt,
      Bytes{0},
      Bytes{0x00, 0xff, 0x27, 0x5c, 0x22, 0x00, 0x80},
      Bytes(300, 0xfe),
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    NewJob r = request();
    r.payload = Bytes{0x00, 0x27, static_cast<std::uint8_t>(i)};
    r.priority = static_cast<std::int32_t>(i) - 1;
    r.max_retries = 3;
    r.timeout_ms = 1234;
    r.notes = "n'" + std::to_string(i);
    if (i % 2 == 1) r.metadata = "{\"i\":" + std::to_string(i) + "}";
    if (i == 2) {
      r.unique_key = "u-2";
      r.expires_at = now() + 3'600'000;
      r.result_ttl_ms = 5;
    }
    MUST(put(std::move(r)));
  }
  auto jobs = MUST(db().dequeue_batch({"default"}, now(), std::nullopt, 8, {}));
  ASSERT_EQ(jobs.size(), results.size());
  MUST(db().update_progress(jobs[1].id, 40, std::nullopt));
  std::vector<CompletedJob> batch;
  std::vector<Job> expected;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::size_t k = jobs[i].payload.back();  // the request's index
    batch.push_back({jobs[i].id, jobs[i].task_name, results[k], 1, {}});
    Job want = *MUST(db().get_job(jobs[i].id, std::nullopt));
    want.status = JobStatus::kComplete;
    want.result = results[k];
    expected.push_back(std::move(want));
  }
  const std::int64_t before = now();
  MUST(db().complete_batch(batch, std::nullopt));
  for (Job& want : expected) {
    SCOPED_TRACE(want.id);
    auto done = MUST(db().get_job(want.id, std::nullopt));
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->completed_at);
    EXPECT_GE(*done->completed_at, before);
    want.completed_at = done->completed_at;
    EXPECT_EQ(*done, want);
  }
}

TEST_P(StorageClaimTest, CompleteBatchLargerThanOneRound) {
  std::vector<NewJob> requests(501, request());
  MUST(db().enqueue_batch(std::move(requests)));
  auto jobs =
      MUST(db().dequeue_batch({"default"}, now(), std::nullopt, 600, {}));
  ASSERT_EQ(jobs.size(), 400u);  // the scan window's bound
  auto more =
      MUST(db().dequeue_batch({"default"}, now(), std::nullopt, 600, {}));
  for (Job& j : more) jobs.push_back(std::move(j));
  ASSERT_EQ(jobs.size(), 501u);
  std::vector<CompletedJob> batch;
  for (const Job& j : jobs)
    batch.push_back({j.id, j.task_name, std::nullopt, 1, {}});
  MUST(db().complete_batch(batch, std::nullopt));
  EXPECT_EQ(MUST(db().list_archived(1000, 0, std::nullopt)).size(), 501u);
  EXPECT_EQ(MUST(db().get_metrics(std::nullopt, 0, std::nullopt)).size(), 501u);
  EXPECT_EQ(MUST(db().stats(std::nullopt)),
            (storage::QueueStats{0, 0, 501, 0, 0, 0}));
  if (has_sql()) {
    EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM jobs"), "0");
  }
}

TEST_P(StorageClaimTest, LateOutcomeOfSupersededAttemptChangesNothing) {
  MUST(put(request()));
  auto [job, epoch] = MUST(claim_next("default", "w1"));
  // The attempt is taken over by another owner (orphan recovery).
  auto taken = MUST(db().reclaim_execution(job.id, "w1", "w2"));
  ASSERT_TRUE(taken);
  const ClaimFence stale{"w1", 0, epoch};
  const ClaimFence wrong_epoch{"w2", 0, epoch};
  for (const ClaimFence& f : {stale, wrong_epoch}) {
    EXPECT_EQ(MUST_FAIL(db().complete_job(job.id, Bytes{1}, std::nullopt, f))
                  .message(),
              "execution claim lost for job " + job.id);
    EXPECT_TRUE(
        MUST_FAIL(db().retry_job(job.id, 0, std::nullopt, f)).is_claim_lost());
    EXPECT_TRUE(MUST_FAIL(db().mark_cancelled(job.id, std::nullopt, f))
                    .is_claim_lost());
    EXPECT_TRUE(MUST_FAIL(db().move_to_dlq(job, "boom", std::nullopt, false, f))
                    .is_claim_lost());
    std::vector<CompletedJob> batch{{job.id, job.task_name, Bytes{1}, 1, f}};
    EXPECT_TRUE(
        MUST_FAIL(db().complete_batch(batch, std::nullopt)).is_claim_lost());
  }
  EXPECT_EQ(MUST(status_of(job.id)), "live:1");
  EXPECT_TRUE(MUST(db().dead_letters(10, 0, std::nullopt)).empty());

  // The current attempt retries; a late completion of attempt 0 changes
  // nothing even without a fence once the job is no longer running.
  MUST(db().retry_job(job.id, 0, std::nullopt, ClaimFence{"w2", 0, *taken}));
  // A structured binding cannot be captured under clang 14: name the id.
  const std::string job_id = job.id;
  auto expect_retried_once = [&](const std::string& when) -> Status {
    SCOPED_TRACE(when);
    TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> all, all_jobs());
    EXPECT_EQ(all.size(), 1u);
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> now_job,
                            db().get_job(job_id, std::nullopt));
    EXPECT_TRUE(now_job);
    if (!now_job) return ok_status();
    EXPECT_EQ(now_job->status, JobStatus::kPending);
    EXPECT_EQ(now_job->retry_count, 1);
    EXPECT_EQ(now_job->error, std::nullopt);
    EXPECT_EQ(now_job->started_at, std::nullopt);
    return ok_status();
  };
  MUST(expect_retried_once("after the retry"));
  if (has_sql()) {
    EXPECT_EQ(claim_rows(), "0");
  }
  EXPECT_TRUE(MUST_FAIL(db().complete_job(job.id, Bytes{1}, std::nullopt))
                  .is_not_found());
  EXPECT_TRUE(
      MUST_FAIL(db().retry_job(job.id, 0, std::nullopt)).is_not_found());
  EXPECT_TRUE(
      MUST_FAIL(db().reschedule_job(job.id, 0, std::nullopt)).is_not_found());
  MUST(expect_retried_once("after the late outcomes"));
}

TEST_P(StorageClaimTest, RescheduleRequeueProgressAndErrors) {
  MUST(put(request()));
  auto [job, epoch] = MUST(claim_next("default"));
  MUST(db().reschedule_job(job.id, 777, std::nullopt));
  auto state = MUST(db().get_job(job.id, std::nullopt));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, JobStatus::kPending);
  EXPECT_EQ(state->scheduled_at, 777);
  EXPECT_EQ(state->retry_count, 0);
  // The claim row is kept (no operation shows a pending job's claim).
  if (has_sql()) {
    EXPECT_EQ(claim_rows(), "1");
  }
  EXPECT_FALSE(MUST(db().requeue_job(job.id, 5)));
  MUST(db().clear_execution_claim(job.id, std::nullopt));
  auto again = MUST(claim_next("default"));
  MUST(db().request_cancel(again.first.id, std::nullopt));
  EXPECT_TRUE(MUST(db().is_cancel_requested(again.first.id, std::nullopt)));
  EXPECT_FALSE(MUST(db().is_cancel_requested(again.first.id, "tenant")));
  EXPECT_TRUE(MUST(db().requeue_job(again.first.id, 5)));
  state = MUST(db().get_job(job.id, std::nullopt));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, JobStatus::kPending);
  EXPECT_EQ(state->scheduled_at, 5);
  EXPECT_FALSE(state->cancel_requested);
  if (has_sql()) {
    EXPECT_EQ(claim_rows(), "0");
  }
  EXPECT_FALSE(MUST(db().request_cancel(job.id, std::nullopt)));  // pending

  EXPECT_NE(MUST_FAIL(db().update_progress(job.id, 101, std::nullopt))
                .message()
                .find("progress must be between 0 and 100"),
            std::string::npos);
  MUST(db().update_progress(job.id, 100, std::nullopt));
  EXPECT_EQ(MUST(db().get_job(job.id, std::nullopt))->progress, 100);
  EXPECT_TRUE(MUST_FAIL(db().update_progress("missing", 1, std::nullopt))
                  .is_not_found());

  MUST(db().record_error(job.id, 0, "boom", "tenant"));  // not its namespace
  MUST(db().record_error(job.id, 0, "boom", std::nullopt));
  const auto errors = MUST(db().get_job_errors(job.id, std::nullopt));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].attempt, 0);
  EXPECT_EQ(errors[0].error, "boom");
}

TOVRIN_ALL_BACKENDS(StorageClaimTest);

}  // namespace
}  // namespace tovrin
