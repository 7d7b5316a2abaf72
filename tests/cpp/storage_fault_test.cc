// SPDX-License-Identifier: Apache-2.0
// Storage faults at the storage seams (the SQL session, the Redis command).
// The fault plan's counting first; then, on every backend, a countdown over
// the writes whose all-or-nothing the queue depends on (complete_batch,
// enqueue_batch, cancel_job with its cascade, move_to_dlq, the batch claim
// with its claim rows, the give-back of an unstarted job, the topic purge): for
// n = 1, 2, ... the n-th statement or command fails (once, from then on, or
// after it ran with its outcome lost) until a run meets no fault. Each run
// starts from a fresh state, and after each (and after the sweep that finishes
// an interrupted cascade on Redis) the database is in exactly one of the two
// whole states: no job lost or duplicated, nothing half moved, no job Running
// without its claim, and the answer agrees with the state where it could
// be known. A failed run is then retried without faults and must succeed:
// no pooled connection is left unusable.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/records/topic.h"
#include "core/scheduler/periodic.h"
#include "core/scheduler/scheduler.h"
#include "core/storage/redis_backend/backend.h"
#include "tests/cpp/fault_injection.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using storage::ClaimFence;
using storage::CompletedJob;
using testing_util::FaultMode;
using testing_util::FaultPlan;
using testing_util::FaultSpec;
using testing_util::FaultTiming;

// Failures the periodic duty logged on its two targets so far: errors, and
// warnings for those that waiting mends (the entry stays due).
std::size_t periodic_failures_logged() {
  std::size_t n = 0;
  for (const char* target :
       {scheduler::kMaintenanceTarget, scheduler::kSchedulerTarget}) {
    for (const log::Record& r :
         testing_util::LogCapture::get().with_target(target)) {
      n += r.level <= log::Level::kWarn ? 1 : 0;
    }
  }
  return n;
}

// ---- the plan alone ---------------------------------------------------

std::vector<bool> verdicts(FaultPlan& plan, const std::vector<std::string>& texts) {
  std::vector<bool> out;
  for (const std::string& t : texts) out.push_back(plan.on_statement(t).has_value());
  return out;
}

TEST(FaultPlan, DisarmedPlanFailsAndCountsNothing) {
  FaultPlan plan;
  EXPECT_EQ(verdicts(plan, {"SELECT 1", "COMMIT"}), (std::vector<bool>{false, false}));
  EXPECT_EQ(plan.statements(), 0u);
  EXPECT_FALSE(plan.armed());
}

TEST(FaultPlan, TransientAndPersistentCountFromArming) {
  const std::vector<std::string> five(5, "SELECT 1");
  FaultPlan plan;
  plan.fail_nth(3);
  EXPECT_EQ(verdicts(plan, five), (std::vector<bool>{false, false, true, false, false}));
  EXPECT_EQ(plan.statements(), 5u);
  EXPECT_EQ(plan.injected(), 1u);
  plan.fail_nth(2, FaultMode::kPersistent);  // counts start afresh
  EXPECT_EQ(verdicts(plan, five), (std::vector<bool>{false, true, true, true, true}));
  EXPECT_EQ(plan.injected(), 4u);
  plan.disarm();
  EXPECT_EQ(verdicts(plan, five), std::vector<bool>(5, false));
  EXPECT_EQ(plan.injected(), 4u);  // readable until the next arm
}

TEST(FaultPlan, MatchingCountsOnlyMatchingStatementsWhateverTheQuotes) {
  FaultPlan plan;
  plan.fail_nth_matching("UPDATE jobs", 2);
  const std::vector<std::string> texts = {
      "UPDATE `jobs` SET `status` = ?", "SELECT 1",
      "UPDATE `archived_jobs` SET `x` = ?",
      "UPDATE \"jobs\" SET \"status\" = $1", "UPDATE jobs SET status = 0"};
  EXPECT_EQ(verdicts(plan, texts),
            (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(plan.failed_statements(), std::vector<std::string>{texts[3]});
  EXPECT_EQ(plan.statements(), 5u);
}

TEST(FaultPlan, CarriesTheChosenErrorAndTiming) {
  FaultPlan plan;
  FaultSpec spec;
  spec.contains = "COMMIT";
  spec.timing = FaultTiming::kAfter;
  spec.error = CoreError::storage("disk I/O error");
  plan.arm(spec);
  auto fault = plan.on_statement("COMMIT");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->timing, FaultTiming::kAfter);
  EXPECT_EQ(fault->error.message(), "storage error: disk I/O error");
  EXPECT_FALSE(fault->error.retryable());
  // The default: a retryable storage error.
  plan.fail_nth(1);
  auto plain = plan.on_statement("SELECT 1");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->error.is_storage());
  EXPECT_TRUE(plain->error.retryable());
  EXPECT_EQ(plain->timing, FaultTiming::kBefore);
}

// ---- countdowns over the backends ---------------------------------------

enum class Outcome { kUntouched, kApplied };

std::ostream& operator<<(std::ostream& os, Outcome o) {
  return os << (o == Outcome::kApplied ? "applied" : "untouched");
}

// One write under test. Each step reports errors instead of asserting, so
// the driver can tell a skipped backend from a failure.
struct Scenario {
  // Makes the starting state on a fresh database (no faults armed).
  std::function<Status()> arrange;
  // The operation under test; runs under the armed plan.
  std::function<Status()> act;
  // Which whole state the database is in; an error naming what is wrong
  // for anything in between.
  std::function<Result<Outcome>()> inspect;
  // Where the write is whole only once a later step finished it (a
  // maintenance sweep), that step; it runs without faults before inspect,
  // and an error answer may then come with either whole state.
  std::function<Status()> settle;
};

class StorageFaultTest : public testing_util::StorageTest {
 protected:
  static constexpr std::uint64_t kMaxRuns = 400;

  StorageFaultTest() { with_faults_ = true; }

  // The plans every scenario runs under. A lost answer counts every
  // command on Redis, where EXEC and the scripts are the commits.
  std::vector<FaultSpec> plans() const {
    FaultSpec once;
    FaultSpec from_then_on;
    from_then_on.mode = FaultMode::kPersistent;
    FaultSpec lost_answer;
    lost_answer.timing = FaultTiming::kAfter;
    if (is_redis()) return {once, from_then_on, lost_answer};
    FaultSpec lost_commit;
    lost_commit.contains = "COMMIT";
    lost_commit.timing = FaultTiming::kAfter;
    return {once, from_then_on, lost_answer, lost_commit};
  }

  // Runs the countdown of `scenario` under each plan.
  void countdowns(const Scenario& scenario) {
    for (const FaultSpec& plan : plans()) {
      countdown(scenario, plan);
      if (HasFatalFailure()) return;
    }
  }

  void countdown(const Scenario& s, FaultSpec plan) {
    std::uint64_t faulted = 0;
    for (std::uint64_t n = 1; n <= kMaxRuns; ++n) {
      SCOPED_TRACE(describe(plan) + ", statement " + std::to_string(n));
      faults().disarm();
      MUST(clear_data());
      MUST(s.arrange());
      plan.nth = n;
      faults().arm(plan);
      Status result = s.act();
      const std::vector<std::string> failed = faults().failed_statements();
      faults().disarm();
      const std::string first = failed.empty() ? "" : failed.front();
      SCOPED_TRACE("first failed statement: " + first);
      if (s.settle) MUST(s.settle());
      const Outcome outcome = MUST(s.inspect());
      // The answer agrees with the state, except where the fault hid a
      // write that went through: a COMMIT on SQL (the write is whole), any
      // command on Redis (where EXEC or a script may have been the write,
      // or a read before it: either whole state may follow), or a write
      // that a later step finishes.
      const bool answer_lost = plan.timing == FaultTiming::kAfter && !failed.empty();
      const std::string answer = result.ok() ? "ok" : result.error().message();
      if (result.ok() || (answer_lost && first.find("COMMIT") != std::string::npos)) {
        EXPECT_EQ(outcome, Outcome::kApplied) << answer;
      } else if (!(answer_lost && is_redis()) && !s.settle) {
        EXPECT_EQ(outcome, Outcome::kUntouched) << answer;
      }
      if (failed.empty()) {
        EXPECT_TRUE(result.ok()) << result.error().message();
        EXPECT_GT(faulted, 0u) << "no statement was ever failed";
        return;
      }
      ++faulted;
      if (outcome == Outcome::kUntouched) {
        // The same call again, without faults, completes the write.
        MUST(s.act());
        EXPECT_EQ(MUST(s.inspect()), Outcome::kApplied);
      }
      if (HasFailure()) return;  // one run's report is enough
    }
    FAIL() << "statements still failing after " << kMaxRuns << " runs";
  }

  static std::string describe(const FaultSpec& plan) {
    std::string out = plan.mode == FaultMode::kTransient ? "once" : "from then on";
    if (!plan.contains.empty()) out += ", matching " + plan.contains;
    if (plan.timing == FaultTiming::kAfter) out += ", answer lost";
    return out;
  }

  // The one job a check expects, read through the interface.
  Result<Job> job(const std::string& id) const {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> j, db().get_job(id, std::nullopt));
    if (!j) return CoreError::plain("job " + id + " was lost");
    return std::move(*j);
  }
  // Every job id exactly once, and no other job.
  Result<std::vector<Job>> exactly(const std::set<std::string>& ids) const {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> all, all_jobs());
    std::multiset<std::string> seen;
    for (const Job& j : all) seen.insert(j.id);
    if (seen != std::multiset<std::string>(ids.begin(), ids.end())) {
      return CoreError::plain("expected " + std::to_string(ids.size()) +
                              " jobs once each, found " +
                              std::to_string(all.size()) + " rows");
    }
    return all;
  }
  // Execution claims of the given jobs (SQL rows, Redis claim keys).
  Result<std::int64_t> claim_rows(const std::vector<std::string>& ids) const {
    if (is_redis()) {
      std::int64_t n = 0;
      for (const std::string& id : ids) {
        TOVRIN_ASSIGN_OR_RETURN(bool claimed, has_claim(id));
        n += claimed ? 1 : 0;
      }
      return n;
    }
    std::string in;
    for (const std::string& id : ids) in += (in.empty() ? "'" : ", '") + id + "'";
    return std::int64_t{std::stoll(peek_scalar(
        "SELECT COUNT(*) FROM execution_claims WHERE job_id IN (" + in + ")"))};
  }
  // On Redis a job's own move and the cascade to its dependents are
  // separate steps, and a cascade cut short is finished by the
  // pending-expiry sweep: the scenarios that cascade let it run.
  void settle_cascades_on_redis(Scenario& s) const {
    if (!is_redis()) return;
    s.settle = [this]() -> Status {
      TOVRIN_TRY(db().expire_pending_jobs(now()));
      return ok_status();
    };
  }
  // The log subscription "w" of topic "t".
  static SubEntry log_subscription() {
    SubEntry sub;
    sub.topic = "t";
    sub.subscription_name = "w";
    sub.task_name = "task";
    sub.queue = "q";
    sub.mode = "log";
    return sub;
  }
  static CoreError partial(const std::string& what) {
    return CoreError::plain("half-applied: " + what);
  }
};

TEST_P(StorageFaultTest, CompleteBatchIsAllOrNothing) {
  std::vector<Job> running;
  std::vector<std::int64_t> epochs;
  std::vector<std::string> ids;
  Scenario s;
  s.arrange = [&]() -> Status {
    running.clear();
    epochs.clear();
    ids.clear();
    TOVRIN_TRY(db().enqueue_batch({request("q"), request("q"), request("q")}));
    TOVRIN_ASSIGN_OR_RETURN(running,
                            db().dequeue_batch({"q"}, now(), std::nullopt, 3, {}));
    for (const Job& j : running) ids.push_back(j.id);
    TOVRIN_ASSIGN_OR_RETURN(auto claimed, db().claim_executions(ids, "w1"));
    for (const auto& e : claimed) {
      if (!e) return CoreError::plain("a claim was refused");
      epochs.push_back(*e);
    }
    return ok_status();
  };
  s.act = [&]() -> Status {
    std::vector<CompletedJob> batch;
    for (std::size_t i = 0; i < running.size(); ++i) {
      batch.push_back({running[i].id, running[i].task_name, Bytes{1}, 5,
                       ClaimFence{"w1", 0, epochs[i]}});
    }
    return db().complete_batch(batch, std::nullopt);
  };
  s.inspect = [&]() -> Result<Outcome> {
    TOVRIN_ASSIGN_OR_RETURN(auto all, exactly({ids.begin(), ids.end()}));
    TOVRIN_ASSIGN_OR_RETURN(auto metrics, db().get_metrics(std::nullopt, 0, std::nullopt));
    TOVRIN_ASSIGN_OR_RETURN(auto archived, db().list_archived(10, 0, std::nullopt));
    std::size_t done = 0;
    for (std::size_t i = 0; i < running.size(); ++i) {
      TOVRIN_ASSIGN_OR_RETURN(Job j, job(running[i].id));
      if (j.status == JobStatus::kComplete) {
        ++done;
      } else if (j.status == JobStatus::kRunning) {
        TOVRIN_ASSIGN_OR_RETURN(bool held, holds_claim(j, "w1", epochs[i]));
        if (!held) return partial("job " + j.id + " Running without its claim");
      } else {
        return partial("job " + j.id + " neither Running nor Complete");
      }
    }
    TOVRIN_ASSIGN_OR_RETURN(const std::int64_t claims, claim_rows(ids));
    if (done == running.size() && archived.size() == done &&
        metrics.size() == done && claims == 0) {
      return Outcome::kApplied;
    }
    if (done == 0 && archived.empty() && metrics.empty() &&
        claims == static_cast<std::int64_t>(ids.size())) {
      return Outcome::kUntouched;
    }
    return partial(std::to_string(done) + " complete, " +
                   std::to_string(archived.size()) + " archived, " +
                   std::to_string(metrics.size()) + " metrics, " +
                   std::to_string(claims) + " claims");
  };
  countdowns(s);
}

TEST_P(StorageFaultTest, BatchClaimTakesJobsAndClaimsTogether) {
  std::vector<std::string> ids;
  storage::ClaimedBatch answered;
  Scenario s;
  s.arrange = [&]() -> Status {
    TOVRIN_ASSIGN_OR_RETURN(
        auto jobs,
        db().enqueue_batch({request("q"), request("q"), request("q")}));
    ids.clear();
    for (const Job& j : jobs) ids.push_back(j.id);
    return ok_status();
  };
  s.act = [&]() -> Status {
    answered = {};
    TOVRIN_ASSIGN_OR_RETURN(answered,
                            db().dequeue_and_claim_batch(
                                {"q"}, now(), std::nullopt, 10, {}, "w1"));
    return ok_status();
  };
  s.inspect = [&]() -> Result<Outcome> {
    TOVRIN_ASSIGN_OR_RETURN(auto all, exactly({ids.begin(), ids.end()}));
    std::size_t running = 0;
    for (const Job& j : all) {
      if (j.status == JobStatus::kRunning) {
        ++running;
      } else if (j.status != JobStatus::kPending) {
        return partial("job " + j.id + " neither Pending nor Running");
      }
    }
    // Every claim the call answered is the one stored.
    if (answered.claim_error || answered.epochs.size() != answered.jobs.size()) {
      return partial("claims missing from the answer");
    }
    for (std::size_t i = 0; i < answered.jobs.size(); ++i) {
      if (!answered.epochs[i]) return partial("a claim was refused");
      TOVRIN_ASSIGN_OR_RETURN(
          bool held, holds_claim(answered.jobs[i], "w1", *answered.epochs[i]));
      if (!held) return partial("an answered claim is not stored");
    }
    TOVRIN_ASSIGN_OR_RETURN(const std::int64_t claims, claim_rows(ids));
    const auto all_claimed = static_cast<std::int64_t>(ids.size());
    if (running == ids.size() && claims == all_claimed) {
      return Outcome::kApplied;
    }
    if (running == 0 && claims == 0) return Outcome::kUntouched;
    return partial(std::to_string(running) + " Running, " +
                   std::to_string(claims) + " claim rows");
  };
  countdowns(s);
}

TEST_P(StorageFaultTest, EnqueueBatchIsAllOrNothing) {
  std::string dep;
  Scenario s;
  s.arrange = [&]() -> Status {
    TOVRIN_ASSIGN_OR_RETURN(Job d, put(request("dep")));
    dep = d.id;
    return ok_status();
  };
  s.act = [&]() -> Status {
    NewJob child = request("q");
    child.depends_on = {dep};
    TOVRIN_TRY(db().enqueue_batch({request("q"), request("q"), child}));
    return ok_status();
  };
  s.inspect = [&]() -> Result<Outcome> {
    TOVRIN_ASSIGN_OR_RETURN(auto all, all_jobs());
    TOVRIN_ASSIGN_OR_RETURN(auto dependents, db().get_dependents(dep, std::nullopt));
    std::set<std::string> ids;
    for (const Job& j : all) {
      if (!ids.insert(j.id).second) return partial("job " + j.id + " twice");
      if (j.status != JobStatus::kPending) return partial("a job not Pending");
    }
    if (!ids.contains(dep)) return partial("the dependency was lost");
    if (all.size() == 4 && dependents.size() == 1 && ids.contains(dependents[0])) {
      return Outcome::kApplied;
    }
    if (all.size() == 1 && dependents.empty()) return Outcome::kUntouched;
    return partial(std::to_string(all.size()) + " jobs, " +
                   std::to_string(dependents.size()) + " dependency rows");
  };
  countdowns(s);
}

TEST_P(StorageFaultTest, CancelCascadesInOneTransaction) {
  std::vector<std::string> chain;  // a <- b <- c
  std::string other;
  Scenario s;
  s.arrange = [&]() -> Status {
    chain.clear();
    TOVRIN_ASSIGN_OR_RETURN(Job a, put(request()));
    NewJob rb = request();
    rb.depends_on = {a.id};
    TOVRIN_ASSIGN_OR_RETURN(Job b, put(rb));
    NewJob rc = request();
    rc.depends_on = {b.id};
    TOVRIN_ASSIGN_OR_RETURN(Job c, put(rc));
    TOVRIN_ASSIGN_OR_RETURN(Job u, put(request()));
    chain = {a.id, b.id, c.id};
    other = u.id;
    return ok_status();
  };
  s.act = [&]() -> Status {
    TOVRIN_ASSIGN_OR_RETURN(bool cancelled, db().cancel_job(chain[0], std::nullopt));
    if (!cancelled) return CoreError::plain("cancel_job found nothing to cancel");
    return ok_status();
  };
  s.inspect = [&]() -> Result<Outcome> {
    TOVRIN_TRY(exactly({chain[0], chain[1], chain[2], other}));
    TOVRIN_ASSIGN_OR_RETURN(std::string untouched, status_of(other));
    if (untouched != "live:0") return partial("the unrelated job is " + untouched);
    std::set<std::string> states;
    for (const std::string& id : chain) {
      TOVRIN_ASSIGN_OR_RETURN(std::string state, status_of(id));
      states.insert(state);
    }
    if (states == std::set<std::string>{"archived:5"}) return Outcome::kApplied;
    if (states == std::set<std::string>{"live:0"}) return Outcome::kUntouched;
    std::string all;
    for (const auto& st : states) all += st + " ";
    return partial("the chain is " + all);
  };
  settle_cascades_on_redis(s);
  countdowns(s);
}

TEST_P(StorageFaultTest, DeadLetterMoveIsOneTransaction) {
  Job running;
  std::int64_t epoch = 0;
  std::string dependent;
  Scenario s;
  s.arrange = [&]() -> Status {
    TOVRIN_TRY(put(request("q")));
    TOVRIN_ASSIGN_OR_RETURN(auto claimed, claim_next("q"));
    running = claimed.first;
    epoch = claimed.second;
    NewJob d = request("later");
    d.depends_on = {running.id};
    TOVRIN_ASSIGN_OR_RETURN(Job dj, put(d));
    dependent = dj.id;
    return ok_status();
  };
  s.act = [&]() -> Status {
    return db().move_to_dlq(running, "boom", std::nullopt, false,
                            ClaimFence{"w1", 0, epoch});
  };
  s.inspect = [&]() -> Result<Outcome> {
    TOVRIN_TRY(exactly({running.id, dependent}));
    TOVRIN_ASSIGN_OR_RETURN(auto dead, db().dead_letters(10, 0, std::nullopt));
    TOVRIN_ASSIGN_OR_RETURN(std::string job_state, status_of(running.id));
    TOVRIN_ASSIGN_OR_RETURN(std::string dependent_state, status_of(dependent));
    TOVRIN_ASSIGN_OR_RETURN(const std::int64_t claims, claim_rows({running.id}));
    if (job_state == "archived:4" && dependent_state == "archived:5" &&
        dead.size() == 1 && dead[0].original_job_id == running.id &&
        claims == 0) {
      return Outcome::kApplied;
    }
    if (job_state == "live:1" && dependent_state == "live:0" && dead.empty()) {
      TOVRIN_ASSIGN_OR_RETURN(Job j, job(running.id));
      TOVRIN_ASSIGN_OR_RETURN(bool held, holds_claim(j, "w1", epoch));
      if (!held) return partial("the job is Running without its claim");
      return Outcome::kUntouched;
    }
    return partial("job " + job_state + ", dependent " + dependent_state + ", " +
                   std::to_string(dead.size()) + " dead letters, " +
                   std::to_string(claims) + " claims");
  };
  settle_cascades_on_redis(s);
  countdowns(s);
}

// An unstarted attempt's job given back: Pending with its claim (and, on
// Redis, the claim's index entry) gone and the queue's pending index
// holding it, or Running under its claim as before. Never a Running job
// without its claim, nor a Pending one still claimed.
TEST_P(StorageFaultTest, GiveBackIsOneAtomicStep) {
  Job running;
  std::int64_t epoch = 0;
  std::int64_t due = 0;
  // The claims-by-time entry and the queue's pending entry (Redis; the SQL
  // claim row and job row are those).
  auto indexes = [&]() -> Result<std::pair<bool, bool>> {
    if (!is_redis()) return std::pair<bool, bool>(false, false);
    const auto& redis =
        static_cast<const storage::redis_backend::RedisBackend&>(db());
    TOVRIN_ASSIGN_OR_RETURN(auto conn, redis.connection());
    TOVRIN_ASSIGN_OR_RETURN(
        auto scores,
        conn->pipeline(
            {{"ZSCORE", redis.keys().exec_claims_by_time(), running.id},
             {"ZSCORE", redis.keys().queue_pending("q"), running.id}}));
    return std::pair<bool, bool>(!scores[0].is_nil(), !scores[1].is_nil());
  };
  Scenario s;
  s.arrange = [&]() -> Status {
    TOVRIN_TRY(put(request("q")));
    TOVRIN_ASSIGN_OR_RETURN(auto claimed, claim_next("q"));
    running = claimed.first;
    epoch = claimed.second;
    due = now() + 60'000;
    return ok_status();
  };
  s.act = [&]() -> Status {
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<bool> given,
        db().give_back_jobs({{running.id, due, ClaimFence{"w1", 0, epoch}}},
                            std::nullopt));
    if (given != std::vector<bool>{true}) {
      return CoreError::plain("the job's fence did not hold");
    }
    return ok_status();
  };
  s.inspect = [&]() -> Result<Outcome> {
    TOVRIN_TRY(exactly({running.id}));
    TOVRIN_ASSIGN_OR_RETURN(Job j, job(running.id));
    TOVRIN_ASSIGN_OR_RETURN(const std::int64_t claims,
                            claim_rows({running.id}));
    TOVRIN_ASSIGN_OR_RETURN(auto indexed, indexes());
    const auto [claim_indexed, pending_indexed] = indexed;
    if (j.retry_count != 0) return partial("an attempt was charged");
    if (j.status == JobStatus::kPending && j.scheduled_at == due &&
        claims == 0 && !claim_indexed && (pending_indexed || !is_redis())) {
      return Outcome::kApplied;
    }
    if (j.status == JobStatus::kRunning &&
        j.scheduled_at == running.scheduled_at && !pending_indexed &&
        (claim_indexed || !is_redis())) {
      TOVRIN_ASSIGN_OR_RETURN(bool held, holds_claim(j, "w1", epoch));
      if (!held || claims != 1) return partial("Running without its claim");
      return Outcome::kUntouched;
    }
    return partial("job status " + std::to_string(status_code(j.status)) +
                   ", " + std::to_string(claims) + " claims, claim " +
                   (claim_indexed ? "" : "not ") + "indexed, " +
                   (pending_indexed ? "" : "not ") + "in the pending index");
  };
  countdowns(s);
}

TEST_P(StorageFaultTest, TopicPurgeTakesMessagesWithTheirDeliveries) {
  const SubEntry sub = log_subscription();
  // The messages and their delivery states, as the engine stores them.
  auto stored = [&]() -> Result<std::pair<std::int64_t, std::int64_t>> {
    if (!is_redis()) {
      return std::pair<std::int64_t, std::int64_t>(
          std::stoll(peek_scalar("SELECT COUNT(*) FROM topic_messages")),
          std::stoll(peek_scalar("SELECT COUNT(*) FROM topic_deliveries")));
    }
    const auto& redis =
        static_cast<const storage::redis_backend::RedisBackend&>(db());
    TOVRIN_ASSIGN_OR_RETURN(auto conn, redis.connection());
    TOVRIN_ASSIGN_OR_RETURN(
        auto lengths,
        conn->pipeline({{"XLEN", redis.keys().topic_stream("t")},
                        {"HLEN", redis.keys().deliveries("t", "w")}}));
    return std::pair<std::int64_t, std::int64_t>(lengths[0].integer,
                                                 lengths[1].integer);
  };
  Scenario s;
  s.arrange = [&]() -> Status {
    TOVRIN_TRY(db().declare_topic("t", TopicMode::kLog, std::nullopt));
    TOVRIN_TRY(db().register_subscription(sub));
    // Three messages leased and acknowledged by the only subscription:
    // the purge removes each with its delivery state.
    for (int i = 0; i < 3; ++i) {
      TOVRIN_TRY(db().append_topic_message("t", Bytes{1}, std::nullopt,
                                           std::nullopt, std::nullopt));
    }
    TOVRIN_ASSIGN_OR_RETURN(auto leased,
                            db().lease_topic_messages("t", "w", 10, 60'000, now()));
    if (leased.size() != 3) return CoreError::plain("not every message leased");
    for (const storage::TopicMessage& m : leased) {
      TOVRIN_ASSIGN_OR_RETURN(bool acked, db().ack_message("t", "w", m.id, std::nullopt));
      if (!acked) return CoreError::plain("a lease was not acknowledged");
    }
    return ok_status();
  };
  s.act = [&]() -> Status {
    TOVRIN_ASSIGN_OR_RETURN(std::uint64_t removed,
                            db().purge_topic_messages(now(), 100));
    if (removed != 3) {
      return CoreError::plain("purged " + std::to_string(removed) + " messages");
    }
    return ok_status();
  };
  s.inspect = [&]() -> Result<Outcome> {
    TOVRIN_ASSIGN_OR_RETURN(auto counts, stored());
    const auto [messages, deliveries] = counts;
    if (messages == 0 && deliveries == 0) return Outcome::kApplied;
    if (messages == 3 && deliveries == 3) return Outcome::kUntouched;
    return partial(std::to_string(messages) + " messages, " +
                   std::to_string(deliveries) + " deliveries");
  };
  countdowns(s);
}

// A due periodic slot: its job and the move of its schedule. A worker that
// dies at any statement of the pass (a fault from then on) must leave the
// job with the schedule moved, or neither: then the slot is still due and
// the next pass fires it. Never the schedule moved without the job.
TEST_P(StorageFaultTest, PeriodicSlotKeepsItsJobAndScheduleTogether) {
  constexpr std::int64_t kSlot = 1'700'000'000'000;
  constexpr std::int64_t kAt = kSlot + 400;
  const std::string key = scheduler::periodic_unique_key("p", kSlot);
  Scenario s;
  s.arrange = [&]() -> Status {
    clock().set(kAt);
    PeriodicEntry e;
    e.name = "p";
    e.task_name = "tick";
    e.cron_expr = "* * * * * *";
    e.queue = "default";
    e.next_run = kSlot;
    return db().register_periodic(e);
  };
  s.act = [&]() -> Status {
    const std::size_t before = periodic_failures_logged();
    scheduler::PeriodicDuty duty(storage().shared(), std::nullopt);
    if (!duty.run(now())) return CoreError::plain("the due query failed");
    if (periodic_failures_logged() != before) {
      return CoreError::plain("the pass logged a failure");
    }
    return ok_status();
  };
  s.inspect = [&]() -> Result<Outcome> {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> all, all_jobs());
    std::size_t jobs = 0;
    for (const Job& j : all) jobs += j.unique_key == key ? 1 : 0;
    if (jobs != all.size()) return partial("a job of another key");
    TOVRIN_ASSIGN_OR_RETURN(std::vector<PeriodicEntry> entries,
                            db().list_periodic());
    if (entries.size() != 1) return partial("the entry is gone");
    const PeriodicEntry& e = entries.front();
    if (jobs == 1 && e.next_run == kSlot + 1000 && e.last_run == kAt) {
      return Outcome::kApplied;
    }
    if (jobs == 0 && e.next_run == kSlot && !e.last_run) {
      return Outcome::kUntouched;
    }
    return partial(std::to_string(jobs) + " jobs of the slot, next run " +
                   std::to_string(e.next_run - kSlot) + " ms after the slot");
  };
  countdowns(s);
}

// Expired messages on SQL go with their delivery rows too (Redis keeps the
// delivery fields of expired entries: a later purge does not need them).
class SqlFaultTest : public StorageFaultTest {};

TEST_P(SqlFaultTest, AFailedTopicPurgeLeavesNoDeliveryWithoutItsMessage) {
  MUST(db().declare_topic("t", TopicMode::kLog, std::nullopt));
  const SubEntry sub = log_subscription();
  MUST(db().register_subscription(sub));
  // Expired messages, each leased once: the purge removes both the
  // messages and their delivery rows.
  for (int i = 0; i < 3; ++i) {
    MUST(db().append_topic_message("t", Bytes{1}, std::nullopt, std::nullopt,
                                   std::int64_t{50}));
  }
  ASSERT_EQ(MUST(db().lease_topic_messages("t", "w", 10, 1000, 10)).size(), 3u);
  const std::string orphans =
      "SELECT COUNT(*) FROM topic_deliveries WHERE message_id NOT IN "
      "(SELECT id FROM topic_messages)";
  faults().fail_nth_matching("DELETE FROM topic_deliveries", 1);
  EXPECT_FALSE(db().purge_topic_messages(100, 100).ok());
  faults().disarm();
  EXPECT_EQ(peek_scalar(orphans), "0");
  EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM topic_messages"), "3");
  EXPECT_EQ(MUST(db().purge_topic_messages(100, 100)), 3u);
  EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM topic_deliveries"), "0");
}

// A publish that keeps losing its unique keys to other writers gives up with
// the contention text of the idempotent batch enqueue, and stores nothing.
TEST_P(SqlFaultTest, ContendedIdempotentPublishNamesTheUniqueBatchEnqueue) {
  FaultSpec taken;
  taken.contains = "INSERT INTO jobs";
  taken.mode = FaultMode::kPersistent;
  taken.error = CoreError::storage("duplicate key value",
                                   StorageCause::kUniqueViolation);
  storage::TopicPublish publish;
  publish.message = storage::TopicMessage{};
  publish.message->topic = "t";
  publish.message->payload = Bytes{1};
  NewJob job = request("q");
  job.unique_key = "t:w:key-1";
  publish.jobs = {job};
  publish.idempotent = true;
  faults().arm(taken);
  const CoreError error = MUST_FAIL(db().publish_to_topic(publish));
  faults().disarm();
  EXPECT_EQ(faults().injected(), 3u);
  EXPECT_EQ(error.message(),
            "enqueue_unique_batch: unique key contended across retries");
  EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM topic_messages"), "0");
  EXPECT_TRUE(MUST(all_jobs()).empty());
}

TOVRIN_SQL_BACKENDS(SqlFaultTest);

TOVRIN_ALL_BACKENDS(StorageFaultTest);

}  // namespace
}  // namespace tovrin
