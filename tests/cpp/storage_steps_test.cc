// SPDX-License-Identifier: Apache-2.0
// The durable-step store on every backend: recording and replaying run
// steps, divergence and limit refusals, durable sleeps that park the job
// until their wake time, and the claim fence that keeps a superseded
// attempt from writing into the job's step history.
#include <gtest/gtest.h>

#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using storage::SleepOutcome;
using storage::StepKind;
using storage::StepLimits;
using storage::StepToCommit;
using testing_util::Rows;

class StorageStepsTest : public testing_util::StorageTest {
 protected:
  // A running job of owner w1 at attempt 0 with its claim recorded.
  void SetUp() override {
    StorageTest::SetUp();
    TOVRIN_RETURN_IF_NOT_OPEN();
    NewJob r = request("q");
    r.namespace_ = "tenant";
    MUST(put(r));
    auto job = MUST(db().dequeue({"q"}, now(), std::string("tenant"), {}));
    ASSERT_TRUE(job);
    id_ = job->id;
    epoch_ = MUST(db().claim_execution(id_, "w1")).value();
  }

  static StepToCommit run(const std::string& job, std::int32_t seq,
                          std::string key, std::optional<Bytes> result) {
    return {job, std::move(key), std::move(result), seq, StepKind::kRun};
  }
  Result<bool> commit(std::int32_t seq, std::string key,
                      std::optional<Bytes> result,
                      const StepLimits& limits = {}) {
    return db().commit_step(run(id_, seq, std::move(key), std::move(result)),
                            "w1", 0, epoch_, limits, std::nullopt);
  }
  Result<SleepOutcome> sleep(std::int32_t seq, std::string key,
                             std::int64_t wake_at,
                             std::optional<std::int64_t> epoch) {
    StepToCommit step{id_, std::move(key), std::nullopt, seq, StepKind::kSleep};
    return db().commit_sleep(step, "w1", 0, epoch, wake_at, {}, std::nullopt);
  }
  Result<std::size_t> steps() const {
    TOVRIN_ASSIGN_OR_RETURN(auto loaded, db().load_steps(id_, std::nullopt));
    return loaded.size();
  }
  // The job as it is now.
  Result<Job> job() const {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> j, db().get_job(id_, std::nullopt));
    if (!j) return CoreError::job_not_found(id_);
    return std::move(*j);
  }
  // Execution claim rows of the SQL kinds (no operation shows a pending
  // job's claim).
  std::string claim_rows() const {
    return peek_scalar("SELECT COUNT(*) FROM execution_claims");
  }

  std::string id_;
  std::int64_t epoch_ = 0;
};

TEST_P(StorageStepsTest, RecordsAndReplaysRunSteps) {
  const std::int64_t before = now();
  EXPECT_FALSE(MUST(commit(0, "fetch", Bytes{1, 2, 3})));
  EXPECT_FALSE(MUST(commit(1, "notify", std::nullopt)));
  // Replay of the same step with the same result writes nothing; an absent
  // result compares as empty.
  EXPECT_TRUE(MUST(commit(0, "fetch", Bytes{1, 2, 3})));
  EXPECT_TRUE(MUST(commit(1, "notify", Bytes{})));
  EXPECT_EQ(MUST(steps()), 2u);

  auto loaded = MUST(db().load_steps(id_, std::nullopt));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].job_id, id_);
  EXPECT_EQ(loaded[0].namespace_, "tenant");  // copied from the job
  EXPECT_EQ(loaded[0].step_key, "fetch");
  EXPECT_EQ(loaded[0].seq, 0);
  EXPECT_EQ(loaded[0].kind, "run");
  EXPECT_EQ(loaded[0].result, (Bytes{1, 2, 3}));
  EXPECT_EQ(loaded[0].result_len, 3);
  EXPECT_FALSE(loaded[0].wake_at);
  EXPECT_GE(loaded[0].created_at, before);
  EXPECT_EQ(loaded[0].id.size(), 36u);
  EXPECT_EQ(loaded[1].step_key, "notify");
  EXPECT_FALSE(loaded[1].result);
  EXPECT_EQ(loaded[1].result_len, 0);

  EXPECT_EQ(MUST(db().load_steps(id_, std::string("tenant"))), loaded);
  EXPECT_TRUE(MUST(db().load_steps(id_, std::string("other"))).empty());
  EXPECT_TRUE(MUST(db().load_steps("missing", std::nullopt)).empty());
  // Recording steps leaves the attempt running under its claim.
  EXPECT_EQ(MUST(job()).status, JobStatus::kRunning);
  EXPECT_TRUE(MUST(holds_claim(MUST(job()), "w1", epoch_)));
}

TEST_P(StorageStepsTest, DivergenceAndLimitsLeaveNothingBehind) {
  MUST(commit(0, "a", Bytes{1, 2, 3}));
  MUST(commit(1, "b", std::nullopt));
  const std::string at = "step divergence on job " + id_ + " at position ";
  struct Case {
    std::int32_t seq;
    std::string key;
    std::optional<Bytes> result;
    StepLimits limits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, "a", Bytes{9}, {},
       at + "0: expected the stored result of 'a', found a different result "
            "for the same step"},
      {0, "x", std::nullopt, {},
       at + "0: expected a run step 'a', found a run step 'x'"},
      {2, "a", std::nullopt, {},
       at + "2: expected an unused step key, found 'a', already committed at "
            "position 0"},
      // Redis reports a gap without counting the recorded rows.
      {3, "c", std::nullopt, {},
       at + (is_redis() ? "3: expected the next unused position, found position 3"
                        : "3: expected position 2, found position 3")},
      // The cap applies even when the caller allows more.
      {2, "big", Bytes(1048577, 0), {.max_steps = 100, .max_total_bytes = ~0ull, .max_result_bytes = ~0ull},
       "step 'big' exceeds the step bytes limit: 1048577 > 1048576"},
      {2, "c", std::nullopt, {.max_steps = 2},
       "step 'c' exceeds the step count limit: 3 > 2"},
      {2, "c", Bytes{1, 2, 3}, {.max_total_bytes = 5},
       "step 'c' exceeds the total bytes limit: 6 > 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(MUST_FAIL(commit(c.seq, c.key, c.result, c.limits)).message(),
              c.message);
  }
  // A sleep at a run step's position diverges too.
  EXPECT_EQ(MUST_FAIL(sleep(1, "b", now(), epoch_)).message(),
            at + "1: expected a run step 'b', found a sleep step 'b'");
  EXPECT_EQ(MUST(steps()), 2u);
  EXPECT_EQ(MUST(job()).status, JobStatus::kRunning);
  // Equal to the limits is allowed.
  EXPECT_FALSE(
      MUST(commit(2, "c", Bytes{1, 2}, {.max_steps = 3, .max_total_bytes = 5})));
}

TEST_P(StorageStepsTest, CommitUnderALostClaimChangesNothing) {
  MUST(commit(0, "a", Bytes{1}));
  struct Case {
    std::string owner;
    std::int32_t attempt;
    std::optional<std::int64_t> epoch;
    std::optional<std::string> ns;
  };
  const std::vector<Case> lost = {
      {"w2", 0, epoch_, std::nullopt},     // another owner
      {"w1", 0, epoch_ + 1, std::nullopt},  // another epoch
      {"w1", 1, epoch_, std::nullopt},     // a later attempt
      {"w1", 0, epoch_, "other"},          // another namespace
  };
  for (const Case& c : lost) {
    SCOPED_TRACE(c.owner + std::to_string(c.attempt));
    EXPECT_EQ(MUST_FAIL(db().commit_step(run(id_, 1, "b", Bytes{2}), c.owner,
                                         c.attempt, c.epoch, {}, c.ns))
                  .message(),
              "execution claim lost for job " + id_);
    StepToCommit nap{id_, "nap", std::nullopt, 1, StepKind::kSleep};
    EXPECT_TRUE(MUST_FAIL(db().commit_sleep(nap, c.owner, c.attempt, c.epoch,
                                            5, {}, c.ns))
                    .is_claim_lost());
  }
  EXPECT_TRUE(MUST_FAIL(db().commit_step(run("missing", 0, "a", std::nullopt),
                                         "w1", 0, std::nullopt, {}, std::nullopt))
                  .is_claim_lost());
  EXPECT_EQ(MUST(steps()), 1u);
  const Job unchanged = MUST(job());
  EXPECT_EQ(unchanged.status, JobStatus::kRunning);
  EXPECT_EQ(unchanged.retry_count, 0);
  // The claim is still w1's, with its epoch.
  EXPECT_TRUE(MUST(holds_claim(unchanged, "w1", epoch_)));
  EXPECT_FALSE(MUST(holds_claim(unchanged, "w1", epoch_ + 1)));

  // Without its claim row, the attempt that carries an epoch has lost it;
  // one without an epoch records the claim with its step.
  MUST(db().clear_execution_claim(id_, std::nullopt));
  EXPECT_TRUE(MUST_FAIL(commit(1, "b", std::nullopt)).is_claim_lost());
  auto bare = [&](std::int32_t seq, const std::string& key) {
    return db().commit_step(run(id_, seq, key, std::nullopt), "w1", 0,
                            std::nullopt, {}, std::string("tenant"));
  };
  // A refused step rolls the inserted claim back with it.
  MUST_FAIL(bare(5, "b"));
  EXPECT_FALSE(MUST(holds_claim(unchanged, "w1", epoch_)));
  if (has_sql()) {
    EXPECT_EQ(claim_rows(), "0");
  }
  EXPECT_FALSE(MUST(bare(1, "b")));
  // The recorded claim is w1's and carries no epoch.
  EXPECT_TRUE(MUST(holds_claim(unchanged, "w1", std::nullopt)));
  EXPECT_FALSE(MUST(holds_claim(unchanged, "w2", std::nullopt)));
  if (has_sql()) {
    EXPECT_EQ(peek("SELECT worker_id, epoch FROM execution_claims"),
              (Rows{{"w1", std::nullopt}}));
  }
  EXPECT_EQ(MUST(steps()), 2u);
}

TEST_P(StorageStepsTest, SleepParksTheJobUntilItsWakeTime) {
  MUST(commit(0, "a", std::nullopt));
  const std::int64_t wake = now() - 10;  // already due, so it can be reclaimed
  EXPECT_EQ(MUST(sleep(1, "nap", wake, epoch_)), (SleepOutcome{false, wake}));
  // Pending at the wake time, no claim, the same attempt number.
  auto expect_parked = [&](const Job& j) {
    EXPECT_EQ(j.status, JobStatus::kPending);
    EXPECT_EQ(j.scheduled_at, wake);
    EXPECT_EQ(j.started_at, std::nullopt);
    EXPECT_EQ(j.retry_count, 0);
    if (has_sql()) {
      EXPECT_EQ(claim_rows(), "0");
    }
  };
  expect_parked(MUST(job()));
  auto loaded = MUST(db().load_steps(id_, std::nullopt));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].kind, "sleep");
  EXPECT_EQ(loaded[1].wake_at, wake);
  EXPECT_EQ(loaded[1].result_len, 0);
  // The sleeping attempt has ended: it can write nothing more.
  EXPECT_TRUE(MUST_FAIL(commit(2, "b", std::nullopt)).is_claim_lost());
  EXPECT_TRUE(MUST_FAIL(sleep(1, "nap", wake + 1, epoch_)).is_claim_lost());

  // The next attempt replays the sleep and keeps its first wake time.
  auto again = MUST(db().dequeue({"q"}, now(), std::string("tenant"), {}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->retry_count, 0);
  epoch_ = MUST(db().claim_execution(id_, "w1")).value();
  EXPECT_TRUE(MUST(commit(0, "a", std::nullopt)));
  EXPECT_EQ(MUST(sleep(1, "nap", wake + 60'000, epoch_)),
            (SleepOutcome{true, wake}));
  expect_parked(MUST(job()));
  EXPECT_EQ(MUST(steps()), 2u);

  // A different step at a recorded sleep's position diverges.
  MUST(db().dequeue({"q"}, now(), std::string("tenant"), {}));
  epoch_ = MUST(db().claim_execution(id_, "w1")).value();
  EXPECT_EQ(MUST_FAIL(sleep(1, "snooze", wake, epoch_)).message(),
            "step divergence on job " + id_ +
                " at position 1: expected a sleep step 'nap', found a sleep "
                "step 'snooze'");
  EXPECT_EQ(MUST(job()).status, JobStatus::kRunning);
}

// These tests arrange with raw SQL a step row no operation writes; they run on
// the SQL kinds.
class StorageStepsSqlTest : public StorageStepsTest {};

TEST_P(StorageStepsSqlTest, SleepWithoutADeadlineDiverges) {
  // A recorded sleep row without its wake time (written by hand: the store
  // never writes one).
  MUST(arrange("INSERT INTO job_steps (id, job_id, step_key, seq, kind, "
               "result_len, created_at) VALUES ('s', '" + id_ +
               "', 'nap', 0, 'sleep', 0, 1)"));
  EXPECT_EQ(MUST_FAIL(sleep(0, "nap", 5, epoch_)).message(),
            "step divergence on job " + id_ +
                " at position 0: expected a sleep step with a deadline, found "
                "'nap' with none");
  EXPECT_EQ(MUST(job()).status, JobStatus::kRunning);
}

TOVRIN_ALL_BACKENDS(StorageStepsTest);
TOVRIN_SQL_BACKENDS(StorageStepsSqlTest);

}  // namespace
}  // namespace tovrin
