// SPDX-License-Identifier: Apache-2.0
// Step sessions over each step store: the in-memory reference store and
// the storage backends through BackendStepStore (a backend without a step
// store skips). One set of scenarios, each told as the outcomes it must
// produce: replay after a retry, the caps, holes in the record,
// divergence, a superseded attempt, a decision from another session, and
// durable sleeps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/steps/backend_step_store.h"
#include "core/steps/memory_step_store.h"
#include "core/steps/step_session.h"
#include "core/storage/redis_backend/backend.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::steps {
namespace {

enum class StoreKind { kMemory, kSqlite, kPostgres, kRedis };

std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) {
  switch (info.param) {
    case StoreKind::kMemory:
      return "Memory";
    case StoreKind::kSqlite:
      return "Sqlite";
    case StoreKind::kPostgres:
      return "Postgres";
    case StoreKind::kRedis:
      return "Redis";
  }
  return "Unknown";
}

Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "ok" or the error message of a Status-like result.
template <class R>
std::string said(const R& r) {
  return r.ok() ? "ok" : r.error().message();
}

class StepStoreTest : public testing_util::StorageFixture,
                      public ::testing::WithParamInterface<StoreKind> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case StoreKind::kMemory:
        book_ = std::make_shared<MemoryStepBook>();
        break;
      case StoreKind::kSqlite:
        open_backend(storage::BackendKind::kSqlite);
        break;
      case StoreKind::kPostgres:
        open_backend(storage::BackendKind::kPostgres);
        break;
      case StoreKind::kRedis:
        open_backend(storage::BackendKind::kRedis);
        break;
    }
    TOVRIN_RETURN_IF_NOT_OPEN();
    job_ = MUST(start_job());
  }

  bool memory() const { return book_ != nullptr; }

  // A Running job in namespace "tenant", claimed by w1 at attempt 0.
  Result<Job> start_job() {
    if (memory()) {
      Job job;
      job.id = "job-1";
      job.namespace_ = "tenant";
      job.status = JobStatus::kRunning;
      book_->put_job(job.id, job.namespace_, 0, "w1", std::nullopt);
      return job;
    }
    NewJob r = request("q");
    r.namespace_ = "tenant";
    TOVRIN_ASSIGN_OR_RETURN(Job queued, put(r));
    job_ = std::move(queued);
    return claim_again("w1");
  }
  // Dispatches the due job again and claims it for `owner`.
  Result<Job> claim_again(const std::string& owner) {
    if (memory()) {
      book_->claim(job_.id, owner);
      return job_;
    }
    TOVRIN_ASSIGN_OR_RETURN(
        std::optional<Job> job,
        db().dequeue({"q"}, now(), std::string("tenant"), {}));
    if (!job) return CoreError::plain("no due job");
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> epoch,
                            db().claim_execution(job->id, owner));
    if (!epoch) return CoreError::plain("claim refused");
    return std::move(*job);
  }
  // A fresh job in place of the current one, nothing recorded.
  Status restart() {
    if (!memory()) TOVRIN_TRY(clear_data());
    TOVRIN_ASSIGN_OR_RETURN(job_, start_job());
    return ok_status();
  }
  // A retry took the job over: attempt 1, claimed by w2.
  Status supersede() {
    if (memory()) {
      book_->supersede(job_.id, "w2");
      return ok_status();
    }
    TOVRIN_TRY(db().retry_job(job_.id, now(), std::nullopt,
                              storage::ClaimFence{"w1", 0, std::nullopt}));
    TOVRIN_ASSIGN_OR_RETURN(Job retried, claim_again("w2"));
    if (retried.retry_count != 1) return CoreError::plain("not attempt 1");
    return ok_status();
  }
  std::unique_ptr<StepStore> store(const std::string& owner,
                                   std::int32_t attempt) {
    if (memory()) return std::make_unique<MemoryStepStore>(book_, owner, attempt);
    return std::make_unique<BackendStepStore>(storage(), owner, attempt);
  }
  Result<StepSession> open(const std::string& owner = "w1",
                           std::int32_t attempt = 0,
                           const StepLimits& limits = kSessionLimits) {
    return StepSession::open(store(owner, attempt), job_, limits);
  }
  // The recorded step keys, in seq order.
  Result<std::vector<std::string>> recorded() {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<RecordedStep> steps,
                            store("w1", 0)->load_steps(job_.id, std::nullopt));
    std::vector<std::string> keys;
    for (const RecordedStep& s : steps) keys.push_back(s.step_key);
    return keys;
  }
  // "running" or "pending@<due>", and whether a claim is held.
  Result<std::string> where() {
    if (memory()) {
      auto j = book_->job(job_.id);
      std::string out = j->running ? "running" : "pending@" + std::to_string(j->due_at);
      return out + (j->claim ? "+claim" : "");
    }
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> j, db().get_job(job_.id, std::nullopt));
    std::string out = j->status == JobStatus::kRunning
                          ? "running"
                          : "pending@" + std::to_string(j->scheduled_at);
    TOVRIN_ASSIGN_OR_RETURN(bool claimed, has_claim(job_.id));
    return out + (claimed ? "+claim" : "");
  }
  // Removes the recorded step at `seq` (a state no commit makes).
  Status drop_step(std::int32_t seq) {
    if (memory()) {
      std::vector<RecordedStep> steps = book_->load(job_.id, std::nullopt);
      std::erase_if(steps, [&](const RecordedStep& s) { return s.seq == seq; });
      book_->set_steps(job_.id, steps);
      return ok_status();
    }
    if (is_redis()) {
      const auto& redis =
          static_cast<const storage::redis_backend::RedisBackend&>(db());
      TOVRIN_ASSIGN_OR_RETURN(auto conn, redis.connection());
      TOVRIN_TRY(conn->command(
          {"HDEL", redis.keys().job_steps(job_.id), std::to_string(seq)}));
      return ok_status();
    }
    return arrange("DELETE FROM job_steps WHERE job_id = '" + job_.id +
                   "' AND seq = " + std::to_string(seq));
  }

  // Begins a run step and commits `result`; the store's already flag.
  static Result<bool> step(StepSession& s, const std::string& name,
                           const std::string& result,
                           std::optional<std::string> key = std::nullopt) {
    TOVRIN_ASSIGN_OR_RETURN(BegunRun begun, s.begin_run(name, key));
    if (!begun.decision.open) return CoreError::plain("memoized");
    return s.commit(*begun.decision.open, b(result));
  }

  std::shared_ptr<MemoryStepBook> book_;
  Job job_;
};

TEST_P(StepStoreTest, ARetriedAttemptReplaysWhatRan) {
  {
    StepSession s = MUST(open());
    EXPECT_EQ(s.sequence().step_count(), 0u);
    EXPECT_FALSE(MUST(step(s, "fetch", "abc")));
    EXPECT_FALSE(MUST(step(s, "charge", "", "order-1")));
    EXPECT_EQ(s.sequence().total_bytes(), 3u);
  }
  MUST(supersede());
  StepSession s = MUST(open("w2", 1));
  EXPECT_EQ(s.sequence().step_count(), 2u);
  EXPECT_EQ(s.sequence().total_bytes(), 3u);
  // The keyed step first, then the unkeyed one: both replay.
  BegunRun charge = MUST(s.begin_run("charge", std::string("order-1")));
  EXPECT_EQ(charge.decision.memoized, Bytes{});  // empty, not absent
  EXPECT_EQ(charge.idempotency_key, job_.id + ":charge:order-1");
  BegunRun fetch = MUST(s.begin_run("fetch", std::nullopt));
  EXPECT_EQ(fetch.decision.memoized, b("abc"));
  EXPECT_EQ(fetch.idempotency_key, job_.id + ":fetch#0");
  // The next step is fresh, after the recorded ones.
  BegunRun next = MUST(s.begin_run("fetch", std::nullopt));
  EXPECT_EQ(next.decision.open, (OpenStep{"fetch#1", 2, StepKind::kRun}));
  EXPECT_FALSE(MUST(s.commit(*next.decision.open, b("z"))));
  EXPECT_EQ(MUST(recorded()),
            (std::vector<std::string>{"fetch#0", "charge:order-1", "fetch#1"}));
}

TEST_P(StepStoreTest, CapsRefuseAndKeepTheStepOpen) {
  const std::string k = "step 'x#0' exceeds the ";
  struct Case {
    StepLimits limits;
    std::vector<std::string> earlier;  // results committed first
    std::string result;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kSessionLimits, {}, std::string(262145, 'r'),
       k + "step bytes limit: 262145 > 262144"},
      {kSessionLimits, {}, std::string(262144, 'r'), "ok"},
      {{.max_steps = 2}, {"a", "b"}, "c", "step 'x#0' exceeds the step count limit: 3 > 2"},
      {{.max_total_bytes = 10}, {"123456"}, std::string(10, 'r'),
       k + "total bytes limit: 16 > 10"},
      {{.max_total_bytes = 10}, {"123456"}, "1234", "ok"},  // equal allowed
      // The caps bound what a caller may ask for.
      {{.max_steps = ~0ull, .max_total_bytes = ~0ull, .max_result_bytes = ~0ull},
       {}, std::string(1048577, 'r'), k + "step bytes limit: 1048577 > 1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    MUST(restart());
    StepSession s = MUST(open("w1", 0, c.limits));
    for (const std::string& r : c.earlier) MUST(step(s, "e", r));
    BegunRun x = MUST(s.begin_run("x", std::nullopt));
    EXPECT_EQ(said(s.commit(*x.decision.open, b(c.result))), c.want);
    if (c.want == "ok") continue;
    // Refused: nothing stored, the step still open, and it commits once the
    // result fits.
    EXPECT_EQ(MUST(recorded()).size(), c.earlier.size());
    EXPECT_NE(said(s.begin_run("y", std::nullopt)).find("still uncommitted"),
              std::string::npos);
    if (c.limits.max_steps > c.earlier.size()) {
      EXPECT_FALSE(MUST(s.commit(*x.decision.open, b(""))));
    }
  }
}

TEST_P(StepStoreTest, SleepAtTheTotalCap) {
  // 4 bytes below the total cap: a 10-byte result is refused, a fresh sleep
  // is still accepted.
  const StepLimits limits{.max_total_bytes = 10};
  StepSession s = MUST(open("w1", 0, limits));
  MUST(step(s, "a", "123456"));
  BegunRun big = MUST(s.begin_run("big", std::nullopt));
  EXPECT_EQ(said(s.commit(*big.decision.open, b("0123456789"))),
            "step 'big#0' exceeds the total bytes limit: 16 > 10");
  // A fresh sleep when the record is already over a (smaller) cap is not.
  StepSession tight = MUST(open("w1", 0, {.max_total_bytes = 5}));
  MUST(tight.begin_run("a", std::nullopt));
  EXPECT_EQ(said(tight.sleep(std::nullopt, std::nullopt, now() + 1000, now())),
            "step 'sleep#0' exceeds the total bytes limit: 6 > 5");
  StepSession fits = MUST(open("w1", 0, limits));
  MUST(fits.begin_run("a", std::nullopt));
  SleepResult slept = MUST(fits.sleep(std::nullopt, std::nullopt, 1234, 1000));
  EXPECT_EQ(slept, (SleepResult{false, "sleep#0", 1234}));
}

TEST_P(StepStoreTest, AHoleInTheRecordRefusesTheSession) {
  {
    StepSession s = MUST(open());
    for (const char* r : {"a", "b", "c"}) MUST(step(s, "s", r));
  }
  MUST(drop_step(1));
  EXPECT_EQ(said(open()), "config error: job " + job_.id +
                              " has a hole in its step sequence: position 1 "
                              "holds seq 2");
  MUST(drop_step(0));
  EXPECT_EQ(said(open()), "config error: job " + job_.id +
                              " has a hole in its step sequence: position 0 "
                              "holds seq 2");
}

TEST_P(StepStoreTest, DivergenceIsFoundBeforeTheStepRuns) {
  {
    StepSession s = MUST(open());
    MUST(step(s, "fetch", "x"));
  }
  StepSession s = MUST(open());
  auto load = s.begin_run("load", std::nullopt);
  ASSERT_FALSE(load.ok());
  EXPECT_TRUE(load.error().is(ErrorKind::kStepSequenceChanged));
  EXPECT_NE(load.error().message().find("step 0 was 'fetch#0', now 'load#0'"),
            std::string::npos);

  // Two sessions of one attempt, both opened before either committed: the
  // store judges the later commit against what the first recorded.
  StepSession a = MUST(open());
  StepSession c = MUST(open());
  MUST(a.begin_run("fetch", std::nullopt));  // replays fetch#0
  BegunRun a1 = MUST(a.begin_run("save", std::nullopt));
  BegunRun c1 = MUST(c.begin_run("fetch", std::nullopt));
  BegunRun c2 = MUST(c.begin_run("save", std::nullopt));
  EXPECT_FALSE(MUST(a.commit(*a1.decision.open, b("one"))));
  EXPECT_EQ(said(c.commit(*c2.decision.open, b("two"))),
            "step divergence on job " + job_.id +
                " at position 1: expected the stored result of 'save#0', "
                "found a different result for the same step");
  // The same bytes are a repeat: already, and the session advances.
  EXPECT_TRUE(MUST(c.commit(*c2.decision.open, b("one"))));
  EXPECT_EQ(c.sequence().step_count(), 2u);
  EXPECT_TRUE(c1.decision.is_memoized());
  EXPECT_EQ(MUST(recorded()), (std::vector<std::string>{"fetch#0", "save#0"}));
}

TEST_P(StepStoreTest, ASupersededAttemptWritesNothing) {
  StepSession old = MUST(open());
  MUST(step(old, "a", "1"));
  BegunRun pending = MUST(old.begin_run("b", std::nullopt));
  MUST(supersede());
  const std::string lost = "execution claim lost for job " + job_.id;
  EXPECT_EQ(said(old.commit(*pending.decision.open, b("2"))), lost);
  EXPECT_EQ(old.sequence().open_step(), pending.decision.open);
  // The same session cannot sleep either, and the job stays with w2.
  StepSession old2 = MUST(open());
  MUST(old2.begin_run("a", std::nullopt));
  EXPECT_EQ(said(old2.sleep(std::nullopt, std::nullopt, 5, 0)), lost);
  EXPECT_EQ(MUST(recorded()), std::vector<std::string>{"a#0"});
  EXPECT_EQ(MUST(where()), "running+claim");
  // The attempt that holds the claim carries on.
  StepSession current = MUST(open("w2", 1));
  MUST(current.begin_run("a", std::nullopt));
  EXPECT_FALSE(MUST(step(current, "b", "2")));
}

TEST_P(StepStoreTest, ADecisionFromAnotherSessionNeverWrites) {
  StepSession a = MUST(open());
  StepSession c = MUST(open());
  BegunRun fetch = MUST(a.begin_run("fetch", std::nullopt));
  MUST(c.begin_run("other", std::nullopt));
  // c has its own open step at seq 0; a's decision is out of turn there and
  // must not record fetch#0, which c never ran.
  EXPECT_EQ(said(c.commit(*fetch.decision.open, b("x"))),
            "config error: step 'fetch#0' of job " + job_.id +
                " was committed out of turn");
  // Nor can a session with nothing open commit it.
  StepSession idle = MUST(open());
  EXPECT_NE(said(idle.commit(*fetch.decision.open, b("x"))).find("out of turn"),
            std::string::npos);
  EXPECT_TRUE(MUST(recorded()).empty());
  // Committed once, the decision is spent.
  EXPECT_FALSE(MUST(a.commit(*fetch.decision.open, b("x"))));
  EXPECT_NE(said(a.commit(*fetch.decision.open, b("x"))).find("out of turn"),
            std::string::npos);
  EXPECT_EQ(MUST(recorded()), std::vector<std::string>{"fetch#0"});
}

TEST_P(StepStoreTest, SleepsParkTheJobAndReplayTheirDeadline) {
  const std::int64_t t = now();
  const std::int64_t wake = t + 60000;
  {
    StepSession s = MUST(open());
    MUST(step(s, "a", "1"));
    EXPECT_EQ(MUST(s.sleep(std::nullopt, std::nullopt, wake, t)),
              (SleepResult{false, "sleep#0", wake}));
    EXPECT_EQ(s.sequence().step_count(), 2u);
  }
  EXPECT_EQ(MUST(where()), "pending@" + std::to_string(wake));
  // Woken early (dispatched again at the same attempt): the sleep is
  // committed again and the recorded deadline wins over the new candidate.
  if (!memory()) clock().set(wake);
  job_ = MUST(claim_again("w1"));
  {
    StepSession s = MUST(open());
    MUST(s.begin_run("a", std::nullopt));
    EXPECT_EQ(MUST(s.sleep(std::nullopt, std::nullopt, wake + 999, wake - 1)),
              (SleepResult{false, "sleep#0", wake}));
    EXPECT_EQ(s.sequence().step_count(), 2u);  // a repeat counts nothing
  }
  EXPECT_EQ(MUST(where()), "pending@" + std::to_string(wake));
  job_ = MUST(claim_again("w1"));
  StepSession s = MUST(open());
  MUST(s.begin_run("a", std::nullopt));
  // Due at the very millisecond: elapsed, storage untouched, job running.
  EXPECT_EQ(MUST(s.sleep(std::nullopt, std::nullopt, 0, wake)),
            (SleepResult{true, "sleep#0", wake}));
  EXPECT_EQ(MUST(where()), "running+claim");
  EXPECT_FALSE(MUST(step(s, "b", "2")));
  EXPECT_EQ(MUST(recorded()),
            (std::vector<std::string>{"a#0", "sleep#0", "b#0"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, StepStoreTest,
                         ::testing::Values(StoreKind::kMemory,
                                           StoreKind::kSqlite,
                                           StoreKind::kPostgres,
                                           StoreKind::kRedis),
                         store_name);

}  // namespace
}  // namespace tovrin::steps
