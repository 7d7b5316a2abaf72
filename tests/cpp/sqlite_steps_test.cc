// SPDX-License-Identifier: Apache-2.0
// The durable-step store on SQLite: recording and replaying run steps,
// divergence and limit refusals, durable sleeps that park the job until
// their wake time, and the claim fence that keeps a superseded attempt
// from writing into the job's step history.
#include <gtest/gtest.h>

#include "tests/cpp/sqlite_backend_fixture.h"

namespace tovrin {
namespace {

using storage::SleepOutcome;
using storage::StepKind;
using storage::StepLimits;
using storage::StepToCommit;
using testing_util::must;
using testing_util::Rows;

class SqliteStepsTest : public testing_util::SqliteBackendTest {
 protected:
  // A running job of owner w1 at attempt 0 with its claim recorded.
  void SetUp() override {
    SqliteBackendTest::SetUp();
    NewJob r = request("q");
    r.namespace_ = "tenant";
    put(r);
    auto job = must(db().dequeue({"q"}, now_ms(), std::string("tenant"), {}));
    ASSERT_TRUE(job);
    id_ = job->id;
    epoch_ = must(db().claim_execution(id_, "w1")).value();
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
  std::string steps() const {
    return scalar("SELECT COUNT(*) FROM job_steps");
  }
  // Status, due time, started_at, retry_count and claim count of the job.
  Rows job_state() const {
    return rows("SELECT status, scheduled_at, started_at, retry_count, "
                "(SELECT COUNT(*) FROM execution_claims) FROM jobs");
  }

  std::string id_;
  std::int64_t epoch_ = 0;
};

TEST_F(SqliteStepsTest, RecordsAndReplaysRunSteps) {
  const std::int64_t before = now_ms();
  EXPECT_FALSE(must(commit(0, "fetch", Bytes{1, 2, 3})));
  EXPECT_FALSE(must(commit(1, "notify", std::nullopt)));
  // Replay of the same step with the same result writes nothing; an absent
  // result compares as empty.
  EXPECT_TRUE(must(commit(0, "fetch", Bytes{1, 2, 3})));
  EXPECT_TRUE(must(commit(1, "notify", Bytes{})));
  EXPECT_EQ(steps(), "2");

  auto loaded = must(db().load_steps(id_, std::nullopt));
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

  EXPECT_EQ(must(db().load_steps(id_, std::string("tenant"))), loaded);
  EXPECT_TRUE(must(db().load_steps(id_, std::string("other"))).empty());
  EXPECT_TRUE(must(db().load_steps("missing", std::nullopt)).empty());
  // Recording steps leaves the attempt running under its claim.
  EXPECT_EQ(job_state()[0][0], "1");
  EXPECT_EQ(job_state()[0][4], "1");
}

TEST_F(SqliteStepsTest, DivergenceAndLimitsLeaveNothingBehind) {
  must(commit(0, "a", Bytes{1, 2, 3}));
  must(commit(1, "b", std::nullopt));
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
      {3, "c", std::nullopt, {}, at + "3: expected position 2, found position 3"},
      // The cap applies even when the caller allows more.
      {2, "big", Bytes(1048577, 0), {.max_steps = 100, .max_total_bytes = ~0ull, .max_result_bytes = ~0ull},
       "step 'big' exceeds the step bytes limit: 1048577 > 1048576"},
      {2, "c", std::nullopt, {.max_steps = 2},
       "step 'c' exceeds the step count limit: 3 > 2"},
      {2, "c", Bytes{1, 2, 3}, {.max_total_bytes = 5},
       "step 'c' exceeds the total bytes limit: 6 > 5"},
  };
  for (const Case& c : cases) {
    auto refused = commit(c.seq, c.key, c.result, c.limits);
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // A sleep at a run step's position diverges too.
  auto slept = sleep(1, "b", now_ms(), epoch_);
  ASSERT_FALSE(slept.ok());
  EXPECT_EQ(slept.error().message(),
            at + "1: expected a run step 'b', found a sleep step 'b'");
  EXPECT_EQ(steps(), "2");
  EXPECT_EQ(job_state()[0][0], "1");
  // Equal to the limits is allowed.
  EXPECT_FALSE(
      must(commit(2, "c", Bytes{1, 2}, {.max_steps = 3, .max_total_bytes = 5})));
}

TEST_F(SqliteStepsTest, CommitUnderALostClaimChangesNothing) {
  must(commit(0, "a", Bytes{1}));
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
    auto step = db().commit_step(run(id_, 1, "b", Bytes{2}), c.owner,
                                 c.attempt, c.epoch, {}, c.ns);
    ASSERT_FALSE(step.ok()) << c.owner << c.attempt;
    EXPECT_EQ(step.error().message(), "execution claim lost for job " + id_);
    StepToCommit nap{id_, "nap", std::nullopt, 1, StepKind::kSleep};
    auto slept = db().commit_sleep(nap, c.owner, c.attempt, c.epoch, 5, {}, c.ns);
    ASSERT_FALSE(slept.ok());
    EXPECT_TRUE(slept.error().is_claim_lost());
  }
  EXPECT_TRUE(db().commit_step(run("missing", 0, "a", std::nullopt), "w1", 0,
                               std::nullopt, {}, std::nullopt)
                  .error()
                  .is_claim_lost());
  EXPECT_EQ(steps(), "1");
  EXPECT_EQ(job_state()[0][0], "1");
  EXPECT_EQ(job_state()[0][3], "0");
  EXPECT_EQ(scalar("SELECT worker_id || ':' || epoch FROM execution_claims"),
            "w1:" + std::to_string(epoch_));

  // Without its claim row, the attempt that carries an epoch has lost it;
  // one without an epoch records the claim with its step.
  must(db().clear_execution_claim(id_, std::nullopt));
  EXPECT_TRUE(commit(1, "b", std::nullopt).error().is_claim_lost());
  auto bare = [&](std::int32_t seq, const std::string& key) {
    return db().commit_step(run(id_, seq, key, std::nullopt), "w1", 0,
                            std::nullopt, {}, std::string("tenant"));
  };
  // A refused step rolls the inserted claim back with it.
  EXPECT_FALSE(bare(5, "b").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "0");
  EXPECT_FALSE(must(bare(1, "b")));
  EXPECT_EQ(rows("SELECT worker_id, epoch FROM execution_claims"),
            (Rows{{"w1", std::nullopt}}));
  EXPECT_EQ(steps(), "2");
}

TEST_F(SqliteStepsTest, SleepParksTheJobUntilItsWakeTime) {
  must(commit(0, "a", std::nullopt));
  const std::int64_t wake = now_ms() - 10;  // already due, so it can be reclaimed
  EXPECT_EQ(must(sleep(1, "nap", wake, epoch_)), (SleepOutcome{false, wake}));
  // Pending at the wake time, no claim, the same attempt number.
  EXPECT_EQ(job_state(),
            (Rows{{"0", std::to_string(wake), std::nullopt, "0", "0"}}));
  auto loaded = must(db().load_steps(id_, std::nullopt));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].kind, "sleep");
  EXPECT_EQ(loaded[1].wake_at, wake);
  EXPECT_EQ(loaded[1].result_len, 0);
  // The sleeping attempt has ended: it can write nothing more.
  EXPECT_TRUE(commit(2, "b", std::nullopt).error().is_claim_lost());
  EXPECT_TRUE(sleep(1, "nap", wake + 1, epoch_).error().is_claim_lost());

  // The next attempt replays the sleep and keeps its first wake time.
  auto again = must(db().dequeue({"q"}, now_ms(), std::string("tenant"), {}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->retry_count, 0);
  epoch_ = must(db().claim_execution(id_, "w1")).value();
  EXPECT_TRUE(must(commit(0, "a", std::nullopt)));
  EXPECT_EQ(must(sleep(1, "nap", wake + 60'000, epoch_)),
            (SleepOutcome{true, wake}));
  EXPECT_EQ(job_state(),
            (Rows{{"0", std::to_string(wake), std::nullopt, "0", "0"}}));
  EXPECT_EQ(steps(), "2");

  // A different step at a recorded sleep's position diverges.
  must(db().dequeue({"q"}, now_ms(), std::string("tenant"), {}));
  epoch_ = must(db().claim_execution(id_, "w1")).value();
  auto other = sleep(1, "snooze", wake, epoch_);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            "step divergence on job " + id_ +
                " at position 1: expected a sleep step 'nap', found a sleep "
                "step 'snooze'");
  EXPECT_EQ(job_state()[0][0], "1");
}

TEST_F(SqliteStepsTest, SleepWithoutADeadlineDiverges) {
  // A recorded sleep row without its wake time (written by hand: the store
  // never writes one).
  ASSERT_EQ(testing_util::sqlite_exec(
                path_,
                "INSERT INTO job_steps (id, job_id, step_key, seq, kind, "
                "result_len, created_at) VALUES ('s', '" + id_ +
                    "', 'nap', 0, 'sleep', 0, 1)"),
            "");
  auto slept = sleep(0, "nap", 5, epoch_);
  ASSERT_FALSE(slept.ok());
  EXPECT_EQ(slept.error().message(),
            "step divergence on job " + id_ +
                " at position 0: expected a sleep step with a deadline, found "
                "'nap' with none");
  EXPECT_EQ(job_state()[0][0], "1");
}

}  // namespace
}  // namespace tovrin
