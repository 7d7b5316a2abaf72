// SPDX-License-Identifier: Apache-2.0
// The result handler over a real SQLite store: jobs are dispatched by the
// scheduler's own poll pass (Running, claimed, in the in-flight table) and
// their outcomes handed back. Retries and back-off, dead-lettering and the
// retry budget, superseded outcomes of attempts that lost the job, the
// batch completion with its per-job fallback, cancellations, durable
// sleeps, breaker feeding, and a fault at every SQL statement of an
// outcome, after which the outcome is either wholly applied or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

#include "core/failure_text.h"
#include "core/scheduler/job_result.h"
#include "tests/cpp/fault_injection.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/scheduler_fixture.h"

namespace tovrin::testing_util {
namespace {

using scheduler::JobCancelled;
using scheduler::JobFailure;
using scheduler::JobResult;
using scheduler::JobSlept;
using scheduler::JobSuccess;
using scheduler::OutcomeKind;
using scheduler::ResultOutcome;

constexpr const char* kHandlerTarget = "tovrin_core::scheduler::result_handler";
constexpr const char* kBudgetMetadata = R"({"retry_budget_exhausted":true})";

// A store whose retry-budget check always fails; everything else goes to
// the real store.
class FailingTokens final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Result<bool> try_acquire_token(const std::string&, double,
                                 double) const override {
    return CoreError::storage("token store down");
  }
};

// A store that completes its batches in the pieces `shape` names (at most
// shape.jobs jobs a call, when bounded), counting the calls and the most
// that overlapped; everything else goes to the real store.
class PiecedCompletions final : public ForwardingBackend {
 public:
  PiecedCompletions(storage::Storage inner, CompletionPieces shape)
      : ForwardingBackend(std::move(inner)), shape_(shape) {}
  Status complete_batch(const std::vector<storage::CompletedJob>& jobs,
                        const std::optional<std::string>& ns) const override {
    ++calls;
    const int now = ++running_;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    Status done = shape_.jobs > 0 && jobs.size() > shape_.jobs
                      ? Status(CoreError::storage("batch over its bound"))
                      : ForwardingBackend::complete_batch(jobs, ns);
    --running_;
    return done;
  }
  CompletionPieces completion_pieces() const override { return shape_; }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> most{0};

 private:
  const CompletionPieces shape_;
  mutable std::atomic<int> running_{0};
};

// A store whose batch completions go through but whose replies are lost:
// each answers a lost connection after the real call.
class LostCompletionReplies final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Status complete_batch(const std::vector<storage::CompletedJob>& jobs,
                        const std::optional<std::string>& ns) const override {
    Status done = ForwardingBackend::complete_batch(jobs, ns);
    if (!done.ok()) return done;
    return CoreError::storage("server closed the connection",
                              StorageCause::kConnection);
  }
};

// How many captured records of `target` contain `text`.
std::size_t logged(const std::string& target, const std::string& text) {
  std::size_t n = 0;
  for (const log::Record& r : LogCapture::get().with_target(target)) {
    if (r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

class ResultTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    LogCapture::get();
  }

  std::unique_ptr<scheduler::Scheduler> sched(
      scheduler::SchedulerStorage stores = {}, std::string_view worker = "w1") {
    if (!stores.claims) stores = scheduler::SchedulerStorage::of(*store_);
    scheduler::SchedulerConfig config;
    config.batch_size = 64;
    return std::make_unique<scheduler::Scheduler>(
        std::move(stores), std::vector<std::string>{"default"},
        std::move(config), std::nullopt, worker, env());
  }

  // Every due job, dispatched by poll passes of `s`.
  static std::vector<Job> dispatch(scheduler::Scheduler& s) {
    auto ch = ok_or_die(sync::bounded_channel<Job>(128));
    while (s.poll_once(ch.sender)) {
    }
    std::vector<Job> got;
    (void)ch.receiver.try_recv_many(got, 128);
    return got;
  }
  Job dispatch_one(scheduler::Scheduler& s) {
    std::vector<Job> got = dispatch(s);
    if (got.size() != 1) {
      ADD_FAILURE() << "dispatched " << got.size() << " jobs";
      std::abort();
    }
    return got[0];
  }

  static JobFailure failure(const Job& job, bool should_retry = true) {
    return JobFailure{job.id,
                      job.task_name,
                      "boom " + std::to_string(job.retry_count),
                      job.retry_count,
                      job.max_retries,
                      1000 + job.retry_count,
                      should_retry,
                      false};
  }
  static JobSuccess success(const Job& job) {
    return JobSuccess{job.id, job.task_name, Bytes{7}, 42};
  }

  Job job_of(const std::string& id) {
    return *ok_or_die(db().get_job(id, std::nullopt));
  }
  std::vector<JobError> errors_of(const std::string& id) {
    return ok_or_die(db().get_job_errors(id, std::nullopt));
  }
  std::vector<MetricEntry> metrics_of(const std::string& id) {
    std::vector<MetricEntry> out;
    for (MetricEntry& m :
         ok_or_die(db().get_metrics(std::nullopt, 0, std::nullopt))) {
      if (m.job_id == id) out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<DeadJobEntry> dead_of(const std::string& id) {
    std::vector<DeadJobEntry> out;
    for (DeadJobEntry& e :
         ok_or_die(db().dead_letters(1000, 0, std::nullopt))) {
      if (e.original_job_id == id) out.push_back(std::move(e));
    }
    return out;
  }
  std::string claim_owner_of(const std::string& id) const {
    return scalar("SELECT worker_id FROM execution_claims WHERE job_id = '" +
                  id + "'");
  }
  std::int32_t breaker_state(const std::string& task) {
    return ok_or_die(db().get_circuit_breaker(task))->state;
  }

  // How a job moves on from the attempt that was dispatched.
  enum class Move { kRetried, kRequeued, kReclaimed, kRedispatched };
  static const char* move_name(Move m) {
    switch (m) {
      case Move::kRetried:
        return "retried to a later attempt";
      case Move::kRequeued:
        return "requeued";
      case Move::kReclaimed:
        return "reclaimed by another worker";
      case Move::kRedispatched:
        return "dispatched again by another worker at the next attempt";
    }
    return "";
  }
  void move_on(Move m, const Job& job) {
    switch (m) {
      case Move::kRetried:
        ok_or_die(db().retry_job(job.id, kStart, std::nullopt));
        return;
      case Move::kRequeued:
        ASSERT_TRUE(ok_or_die(db().requeue_job(job.id, kStart)));
        return;
      case Move::kReclaimed:
        ASSERT_TRUE(ok_or_die(
            db().reclaim_execution(job.id, "scheduler-w1", "scheduler-w2")));
        return;
      case Move::kRedispatched: {
        ok_or_die(db().retry_job(job.id, kStart, std::nullopt));
        auto other = sched({}, "w2");
        ASSERT_EQ(dispatch_one(*other).retry_count, 1);
        return;
      }
    }
  }

  static NewJob job_request(std::string task, std::int32_t max_retries) {
    NewJob r = request("default", std::move(task));
    r.max_retries = max_retries;
    r.metadata = R"({"owner":"test"})";
    return r;
  }
};

// The outcome of a job whose dispatch showed no workflow link (the
// fixture's jobs carry metadata without one).
ResultOutcome not_a_step(ResultOutcome o) {
  o.maybe_workflow_step = false;
  return o;
}
ResultOutcome retrying(const JobFailure& f, std::string queue) {
  return not_a_step(
      ResultOutcome::failed(OutcomeKind::kRetrying, f, std::move(queue)));
}
ResultOutcome dead(const JobFailure& f, std::string queue) {
  return not_a_step(
      ResultOutcome::failed(OutcomeKind::kDead, f, std::move(queue)));
}

// A job with max_retries 2 fails three times: two retries at the back-off
// instants, then a dead letter. The draw of the random source is set per
// attempt, so each case pins one bound of the back-off.
TEST_F(ResultTest, FailuresRetryWithBackoffThenDeadLetter) {
  struct Case {
    const char* name;
    bool registered;
    std::optional<std::vector<std::int64_t>> delays;
    std::int64_t base, max;
    std::uint64_t draws[2];
    std::int64_t delays_ms[2];
  };
  const Case cases[] = {
      {"full jitter reaches base x 2^attempt", true, {}, 1000, 300000,
       {1000, 2000}, {1000, 2000}},
      {"full jitter starts at 0", true, {}, 1000, 300000, {0, 0}, {0, 0}},
      // Under a 1500 cap the draw 1501 wraps to 0; uncapped it would be 1501.
      {"the maximum caps the ceiling", true, {}, 1000, 1500, {1000, 1501},
       {1000, 0}},
      {"explicit delays win", true, std::vector<std::int64_t>{5000, 60000},
       1000, 300000, {7, 7}, {5000, 60000}},
      {"past the explicit list, jitter at the same attempt", true,
       std::vector<std::int64_t>{5000}, 1000, 300000, {7, 2000}, {5000, 2000}},
      {"an unknown task: base 1000 ms", false, {}, 0, 0,
       {1000, 2000}, {1000, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = std::string("t-") + c.name;
    auto s = sched();
    if (c.registered) {
      scheduler::TaskConfig config;
      config.retry_delays = c.delays;
      config.retry_base_delay_ms = c.base;
      config.max_retry_delay_ms = c.max;
      ok_or_die(s->register_task(task, config));
    }
    clock_->set(kStart);
    const Job enqueued = put(job_request(task, 2));
    for (std::int32_t attempt = 0; attempt < 2; ++attempt) {
      const Job job = dispatch_one(*s);
      ASSERT_EQ(job.retry_count, attempt);
      random_->value = c.draws[attempt];
      const JobFailure f = failure(job);
      Result<ResultOutcome> out = s->handle_result(f);
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(*out, retrying(f, "default"));
      const Job after = job_of(job.id);
      EXPECT_EQ(after.status, JobStatus::kPending);
      EXPECT_EQ(after.retry_count, attempt + 1);
      EXPECT_EQ(after.scheduled_at, clock_->now_ms() + c.delays_ms[attempt]);
      EXPECT_FALSE(has_claim(job.id));
      clock_->set(after.scheduled_at);
    }
    const Job last = dispatch_one(*s);
    JobFailure f = failure(last);
    f.timed_out = true;
    Result<ResultOutcome> out = s->handle_result(f);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, dead(f, "default"));
    EXPECT_EQ(status_of(last.id), "archived:4");
    EXPECT_EQ(job_of(last.id).error, "boom 2");

    std::vector<std::int32_t> attempts;
    for (const JobError& e : errors_of(last.id)) attempts.push_back(e.attempt);
    EXPECT_EQ(attempts, (std::vector<std::int32_t>{0, 1, 2}));
    std::vector<MetricEntry> metrics = metrics_of(last.id);
    ASSERT_EQ(metrics.size(), 3u);
    for (const MetricEntry& m : metrics) EXPECT_FALSE(m.succeeded);

    std::vector<DeadJobEntry> entries = dead_of(last.id);
    ASSERT_EQ(entries.size(), 1u);
    const DeadJobEntry& e = entries[0];
    EXPECT_EQ(e.queue, "default");
    EXPECT_EQ(e.task_name, task);
    // The listing leaves the payload out.
    EXPECT_EQ(scalar("SELECT hex(payload) FROM dead_letter WHERE "
                     "original_job_id = '" + last.id + "'"),
              "010203");
    EXPECT_EQ(e.error, "boom 2");
    EXPECT_EQ(e.retry_count, 2);
    EXPECT_EQ(e.max_retries, 2);
    EXPECT_EQ(e.metadata, enqueued.metadata);
    EXPECT_FALSE(e.shed);
    EXPECT_EQ(e.origin_job_id, last.id);
  }
}

// A failure's text is cut to its bound before anything records it, on the
// batch path and on the single-outcome path (the sweeps') alike: the
// attempt's error, the dead job and its dead letter all hold the cut text,
// and so does the outcome the events are made of.
TEST_F(ResultTest, FailureTextsAreCutToTheirBound) {
  auto s = sched();
  clock_->set(kStart);
  put(job_request("huge", 1));
  const std::string text = "Traceback (most recent call last):\n" +
                           std::string(1'200'000, 'x') + "\nValueError: end\n";
  const std::string bounded = bound_failure_text(text);
  ASSERT_LT(bounded.size(), text.size());

  Job job = dispatch_one(*s);
  JobFailure f = failure(job);
  f.error = text;
  std::vector<JobResult> batch;
  batch.emplace_back(f);
  std::vector<Result<ResultOutcome>> outs = s->handle_results(std::move(batch));
  ASSERT_EQ(outs.size(), 1u);
  ASSERT_TRUE(outs[0].ok()) << outs[0].error().message();
  EXPECT_EQ(outs[0]->kind, OutcomeKind::kRetrying);
  EXPECT_EQ(outs[0]->error, bounded);

  clock_->set(job_of(job.id).scheduled_at);
  job = dispatch_one(*s);
  f = failure(job);
  f.error = text;
  Result<ResultOutcome> out = s->handle_result(f);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->kind, OutcomeKind::kDead);
  EXPECT_EQ(out->error, bounded);
  EXPECT_EQ(job_of(job.id).error, bounded);
  std::vector<JobError> errors = errors_of(job.id);
  ASSERT_EQ(errors.size(), 2u);
  for (const JobError& e : errors) EXPECT_EQ(e.error, bounded);
  std::vector<DeadJobEntry> entries = dead_of(job.id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].error, bounded);
}

// When a failure is dead-lettered rather than retried, and what the retry
// budget (one retry per hour) adds.
TEST_F(ResultTest, DeadLetterDecisionsAndTheRetryBudget) {
  struct Case {
    const char* name;
    bool should_retry;
    std::int32_t max_retries;  // as the outcome reports it; attempt is 0
    bool budget;
    bool budget_spent;
    bool budget_check_fails;
    OutcomeKind kind;
    std::optional<std::string> entry_metadata;  // of the dead letter
  };
  const std::string own = R"({"owner":"test"})";
  const Case cases[] = {
      {"the task declines a retry", false, 3, true, false, false,
       OutcomeKind::kDead, own},
      {"retries used up: the budget is not consulted", true, 0, true, true,
       false, OutcomeKind::kDead, own},
      {"budget left: retried", true, 3, true, false, false,
       OutcomeKind::kRetrying, {}},
      {"budget spent: dead-lettered with the system's mark", true, 3, true,
       true, false, OutcomeKind::kDead, kBudgetMetadata},
      {"no budget: retried", true, 3, false, false, false,
       OutcomeKind::kRetrying, {}},
      {"a failed budget check still retries", true, 3, true, true, true,
       OutcomeKind::kRetrying, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = std::string("t-") + c.name;
    scheduler::SchedulerStorage stores = scheduler::SchedulerStorage::of(*store_);
    if (c.budget_check_fails) {
      stores.coordination = std::make_shared<FailingTokens>(*store_);
    }
    auto s = sched(stores);
    put(job_request(task, 3));
    scheduler::TaskConfig config;
    if (c.budget) config.retry_budget = RateSpec::parse("1/h");
    ok_or_die(s->register_task(task, config));
    if (c.budget_spent) {
      ASSERT_TRUE(ok_or_die(db().try_acquire_token("retry::::" + task, 1, 1.0 / 3600)));
    }
    const Job job = dispatch_one(*s);
    JobFailure f = failure(job, c.should_retry);
    f.max_retries = c.max_retries;
    const std::size_t exhausted_logs =
        logged(kHandlerTarget, "retry budget exhausted for " + task +
                                   "; dead-lettering " + job.id);
    const std::size_t check_logs = logged(
        "tovrin_core::scheduler",
        "retry budget check failed for " + task + ": ");

    Result<ResultOutcome> out = s->handle_result(f);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->kind, c.kind);
    EXPECT_EQ(out->queue, "default");
    std::vector<DeadJobEntry> entries = dead_of(job.id);
    if (c.kind == OutcomeKind::kDead) {
      EXPECT_EQ(status_of(job.id), "archived:4");
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].metadata, c.entry_metadata);
      // The job's own metadata is kept beside the system's.
      if (c.entry_metadata == kBudgetMetadata) {
        EXPECT_EQ(scalar("SELECT job_metadata FROM dead_letter WHERE "
                         "original_job_id = '" + job.id + "'"),
                  own);
      }
    } else {
      EXPECT_EQ(job_of(job.id).status, JobStatus::kPending);
      EXPECT_TRUE(entries.empty());
      // Due again now: out of the way of the next case.
      ASSERT_TRUE(ok_or_die(db().cancel_job(job.id, std::nullopt)));
    }
    const bool exhausted = c.entry_metadata == kBudgetMetadata;
    EXPECT_EQ(logged(kHandlerTarget, "retry budget exhausted for " + task +
                                         "; dead-lettering " + job.id),
              exhausted_logs + (exhausted ? 1 : 0));
    EXPECT_EQ(logged("tovrin_core::scheduler",
                     "retry budget check failed for " + task + ": "),
              check_logs + (c.budget_check_fails ? 1 : 0));
  }
}

// An outcome from an attempt that no longer holds the job changes nothing,
// whatever its kind and however the job moved on.
TEST_F(ResultTest, SupersededOutcomesChangeNothing) {
  const Move moves[] = {Move::kRetried, Move::kRequeued, Move::kReclaimed,
                        Move::kRedispatched};
  struct Kind {
    const char* name;
    std::function<JobResult(const Job&)> outcome;
  };
  const Kind kinds[] = {
      {"success", [](const Job& j) -> JobResult { return success(j); }},
      {"failure retried", [](const Job& j) -> JobResult { return failure(j); }},
      {"failure dead",
       [](const Job& j) -> JobResult { return failure(j, false); }},
      {"cancelled",
       [](const Job& j) -> JobResult {
         return JobCancelled{j.id, j.task_name, 5};
       }},
  };
  for (Move move : moves) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(move_name(move)) + " / " + kind.name);
      auto s = sched();
      put(job_request("t", 3));
      const Job job = dispatch_one(*s);
      move_on(move, job);
      const Job before = job_of(job.id);
      const std::string owner_before = claim_owner_of(job.id);
      const std::string log_line = "dropping superseded result for job " + job.id +
                                   " from attempt 0: the job is proceeding "
                                   "under another claim";
      const std::size_t logs = logged(kHandlerTarget, log_line);

      std::vector<Result<ResultOutcome>> out =
          s->handle_results({kind.outcome(job)});
      ASSERT_EQ(out.size(), 1u);
      ASSERT_TRUE(out[0].ok()) << out[0].error().message();
      EXPECT_EQ(*out[0], ResultOutcome::superseded(job.id));
      EXPECT_EQ(job_of(job.id), before);
      EXPECT_EQ(claim_owner_of(job.id), owner_before);
      EXPECT_TRUE(errors_of(job.id).empty());
      EXPECT_TRUE(metrics_of(job.id).empty());
      EXPECT_TRUE(dead_of(job.id).empty());
      EXPECT_EQ(logged(kHandlerTarget, log_line), logs + 1);
      EXPECT_EQ(s->in_flight().in_flight(), 0u);
      // Leave no due job for the next case's scheduler.
      ASSERT_TRUE(db().cancel_job(job.id, std::nullopt).ok());
    }
  }
}

// A second outcome for a finished dispatch is fenced with the record kept
// among the recent ones; a job this scheduler never dispatched is handled
// without a fence.
TEST_F(ResultTest, DuplicateAndUnknownOutcomes) {
  auto s = sched();
  put(job_request("t", 3));
  const Job job = dispatch_one(*s);
  Result<ResultOutcome> first = s->handle_result(success(job));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->kind, OutcomeKind::kCompleted);
  Result<ResultOutcome> again = s->handle_result(failure(job));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, ResultOutcome::superseded(job.id));
  EXPECT_EQ(status_of(job.id), "archived:2");
  EXPECT_TRUE(errors_of(job.id).empty());
  EXPECT_EQ(metrics_of(job.id).size(), 1u);

  // Dequeued by someone else's pass: Running, no record here.
  const Job other = put(job_request("t", 3));
  std::optional<Job> taken = ok_or_die(
      db().dequeue({"default"}, kStart, std::nullopt, storage::LifoQueues{}));
  ASSERT_TRUE(taken && taken->id == other.id);
  Result<ResultOutcome> unfenced = s->handle_result(success(*taken));
  ASSERT_TRUE(unfenced.ok()) << unfenced.error().message();
  EXPECT_EQ(unfenced->kind, OutcomeKind::kCompleted);
  EXPECT_EQ(status_of(other.id), "archived:2");
}

// 50 successes in one batch, one of whose jobs was retried meanwhile: the
// transaction holding that job fails on its fence, each of its jobs is then
// completed under its own, and the moved-on job gets neither completion nor
// metric. A store that bounds its batch completions gets the successes in
// pieces of that bound, as many side by side as it names, and only the
// piece holding the moved-on job falls back.
TEST_F(ResultTest, BatchWithOneSupersededSuccessCompletesTheOthers) {
  struct Case {
    storage::ClaimStore::CompletionPieces shape;
    int calls;
  };
  const Case cases[] = {
      {{0, 1}, 1},  // one transaction for the batch
      {{8, 1}, 7},  // 6 pieces of 8 and one of 2, one by one
      {{8, 3}, 7},  // the same, three at once
  };
  for (const Case& c : cases) {
    const std::string task = "t" + std::to_string(c.shape.jobs) + "x" +
                             std::to_string(c.shape.at_once);
    SCOPED_TRACE(task);
    auto pieced = std::make_shared<PiecedCompletions>(*store_, c.shape);
    scheduler::SchedulerStorage stores = scheduler::SchedulerStorage::of(*store_);
    stores.claims = pieced;
    auto s = sched(stores);
    put_many(50, job_request(task, 3));
    std::vector<Job> jobs = dispatch(*s);
    ASSERT_EQ(jobs.size(), 50u);
    const Job& moved = jobs[17];
    ok_or_die(db().retry_job(moved.id, kStart + 60'000, std::nullopt));
    const std::string fallback = "batch complete failed; finalizing successes per job: ";
    const std::size_t fallbacks = logged(kHandlerTarget, fallback);

    std::vector<JobResult> results;
    for (const Job& j : jobs) results.push_back(success(j));
    std::vector<Result<ResultOutcome>> out =
        s->handle_results(std::move(results));
    ASSERT_EQ(out.size(), 50u);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      ASSERT_TRUE(out[i].ok()) << out[i].error().message();
      if (jobs[i].id == moved.id) {
        EXPECT_EQ(*out[i], ResultOutcome::superseded(moved.id));
      } else {
        EXPECT_EQ(*out[i],
                  not_a_step(ResultOutcome::completed(jobs[i].id, task, 42)));
        EXPECT_EQ(status_of(jobs[i].id), "archived:2");
        EXPECT_EQ(job_of(jobs[i].id).result, Bytes{7});
      }
    }
    EXPECT_EQ(pieced->calls.load(), c.calls);
    EXPECT_LE(pieced->most.load(), static_cast<int>(c.shape.at_once));
    EXPECT_EQ(logged(kHandlerTarget, fallback), fallbacks + 1);
    EXPECT_EQ(job_of(moved.id).status, JobStatus::kPending);
    EXPECT_TRUE(metrics_of(moved.id).empty());
    EXPECT_EQ(ok_or_die(db().get_metrics(task, 0, std::nullopt)).size(), 49u);
    EXPECT_EQ(s->in_flight().in_flight(), 0u);
  }
}

// A batch that went through although its reply was lost: the fallback
// finds each job completed by its own attempt with its own result. That
// is a completion, said at info level, not a superseded result.
TEST_F(ResultTest, ABatchWhoseReplyWasLostCompletesItsJobsOnce) {
  scheduler::SchedulerStorage stores = scheduler::SchedulerStorage::of(*store_);
  stores.claims = std::make_shared<LostCompletionReplies>(*store_);
  auto s = sched(stores);
  put_many(5, job_request("lost", 3));
  std::vector<Job> jobs = dispatch(*s);
  ASSERT_EQ(jobs.size(), 5u);
  const std::size_t superseded = logged(kHandlerTarget, "dropping superseded");
  const std::string already = "was already completed by this attempt";
  const std::size_t said = logged(kHandlerTarget, already);

  std::vector<JobResult> results;
  for (const Job& j : jobs) results.push_back(success(j));
  std::vector<Result<ResultOutcome>> out =
      s->handle_results(std::move(results));
  ASSERT_EQ(out.size(), 5u);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_TRUE(out[i].ok()) << out[i].error().message();
    EXPECT_EQ(*out[i],
              not_a_step(ResultOutcome::completed(jobs[i].id, "lost", 42)));
    EXPECT_EQ(job_of(jobs[i].id).result, Bytes{7});
    EXPECT_EQ(metrics_of(jobs[i].id).size(), 1u);  // the batch's own
  }
  EXPECT_EQ(logged(kHandlerTarget, "dropping superseded"), superseded);
  EXPECT_EQ(logged(kHandlerTarget, already), said + 5);
  for (const log::Record& r : LogCapture::get().with_target(kHandlerTarget)) {
    if (r.message.find(already) != std::string::npos) {
      EXPECT_EQ(r.level, log::Level::kInfo);
    }
  }
  EXPECT_EQ(s->in_flight().in_flight(), 0u);
}

// Mixed kinds come back in input order; the successes go through one batch
// (no fallback).
TEST_F(ResultTest, MixedBatchAnswersInInputOrder) {
  auto s = sched();
  put_many(4, job_request("t", 3));
  std::vector<Job> jobs = dispatch(*s);
  ASSERT_EQ(jobs.size(), 4u);
  ASSERT_TRUE(ok_or_die(db().request_cancel(jobs[2].id, std::nullopt)));
  const std::size_t fallbacks =
      logged(kHandlerTarget, "batch complete failed");
  std::vector<JobResult> results{
      success(jobs[0]), failure(jobs[1]),
      JobCancelled{jobs[2].id, "t", 9}, JobSlept{"gone", "t", kStart + 5, 3},
      success(jobs[3])};
  std::vector<Result<ResultOutcome>> out = s->handle_results(std::move(results));
  ASSERT_EQ(out.size(), 5u);
  const OutcomeKind kinds[] = {OutcomeKind::kCompleted, OutcomeKind::kRetrying,
                               OutcomeKind::kCancelled, OutcomeKind::kSlept,
                               OutcomeKind::kCompleted};
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i].ok()) << i << ": " << out[i].error().message();
    EXPECT_EQ(out[i]->kind, kinds[i]) << i;
  }
  EXPECT_EQ(out[3]->job_id, "gone");
  EXPECT_EQ(out[4]->job_id, jobs[3].id);
  EXPECT_EQ(logged(kHandlerTarget, "batch complete failed"), fallbacks);
}

// Only a job whose metadata may name a workflow node is reported as a
// possible workflow step, so the worker reads no other job back after its
// outcome; an outcome this scheduler has no dispatch record of may be one.
TEST_F(ResultTest, OutcomesTellWhetherTheJobMayBeAWorkflowStep) {
  struct Case {
    std::optional<std::string> metadata;
    bool step;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {R"({"owner":"test"})", false},
      {R"({"workflow_node_name":"a","workflow_run_id":"r1"})", true},
      {R"({"workflow\u005frun_id":"r1"})", true},
  };
  auto s = sched();
  for (const Case& c : cases) {
    for (bool succeed : {true, false}) {
      NewJob r = job_request("t", 0);
      r.metadata = c.metadata;
      put(r);
      const Job job = dispatch_one(*s);
      std::vector<JobResult> in;
      if (succeed) {
        in.push_back(success(job));
      } else {
        in.push_back(failure(job));
      }
      std::vector<Result<ResultOutcome>> out = s->handle_results(std::move(in));
      ASSERT_EQ(out.size(), 1u);
      ASSERT_TRUE(out[0].ok()) << out[0].error().message();
      EXPECT_EQ(out[0]->kind,
                succeed ? OutcomeKind::kCompleted : OutcomeKind::kDead);
      EXPECT_EQ(out[0]->maybe_workflow_step, c.step)
          << c.metadata.value_or("none") << (succeed ? " success" : " failure");
    }
  }
  const Job other = put(job_request("t", 0));
  std::optional<Job> taken = ok_or_die(
      db().dequeue({"default"}, kStart, std::nullopt, storage::LifoQueues{}));
  ASSERT_TRUE(taken && taken->id == other.id);
  Result<ResultOutcome> unknown = s->handle_result(success(*taken));
  ASSERT_TRUE(unknown.ok()) << unknown.error().message();
  EXPECT_TRUE(unknown->maybe_workflow_step);
}

TEST_F(ResultTest, CancelledOutcomeArchivesTheJobAndSparesTheBreaker) {
  auto s = sched();
  scheduler::TaskConfig config;
  config.circuit_breaker = scheduler::BreakerSettings{};
  config.circuit_breaker->threshold = 1;
  ok_or_die(s->register_task("t", config));
  put(job_request("t", 3));
  const Job job = dispatch_one(*s);
  ASSERT_TRUE(ok_or_die(db().request_cancel(job.id, std::nullopt)));
  Result<ResultOutcome> out =
      s->handle_result(JobCancelled{job.id, "t", 77});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, not_a_step(ResultOutcome::cancelled(
                      JobCancelled{job.id, "t", 77}, "default")));
  EXPECT_EQ(status_of(job.id), "archived:5");
  EXPECT_FALSE(has_claim(job.id));
  EXPECT_TRUE(errors_of(job.id).empty());
  std::vector<MetricEntry> metrics = metrics_of(job.id);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_FALSE(metrics[0].succeeded);
  EXPECT_EQ(breaker_state("t"), 0);
  EXPECT_EQ(ok_or_die(db().get_circuit_breaker("t"))->failure_count, 0);
}

// A committed durable sleep: the handler writes nothing, ends the dispatch
// and reports the wake time; a job no longer found has an empty queue.
TEST_F(ResultTest, SleptOutcomeWritesNothing) {
  auto s = sched();
  put(job_request("t", 3));
  const Job job = dispatch_one(*s);
  const std::int64_t epoch = *s->in_flight().find(job.id)->epoch;
  storage::StepToCommit step{job.id, "nap", std::nullopt, 0,
                             storage::StepKind::kSleep};
  storage::SleepOutcome slept = ok_or_die(db().commit_sleep(
      step, s->claim_owner(), 0, epoch, kStart + 90'000, {}, std::nullopt));
  const Job before = job_of(job.id);
  Result<ResultOutcome> out =
      s->handle_result(JobSlept{job.id, "t", slept.wake_at, 11});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, ResultOutcome::slept(JobSlept{job.id, "t", kStart + 90'000, 11},
                                       "default"));
  EXPECT_EQ(job_of(job.id), before);
  EXPECT_TRUE(metrics_of(job.id).empty());
  EXPECT_EQ(s->in_flight().in_flight(), 0u);
  EXPECT_FALSE(s->lease_of(job.id).has_value());

  Result<ResultOutcome> vanished = s->handle_result(JobSlept{"nope", "t", 5, 1});
  ASSERT_TRUE(vanished.ok()) << vanished.error().message();
  EXPECT_EQ(vanished->queue, "");
}

// Failures open a configured breaker, a success closes it; a task without
// one gets no breaker row.
TEST_F(ResultTest, OutcomesFeedTheTasksBreaker) {
  auto s = sched();
  scheduler::TaskConfig config;
  config.circuit_breaker = scheduler::BreakerSettings{};
  config.circuit_breaker->threshold = 2;
  ok_or_die(s->register_task("guarded", config));
  put_many(3, job_request("guarded", 3));
  put(job_request("plain", 3));
  std::vector<Job> jobs = dispatch(*s);
  ASSERT_EQ(jobs.size(), 4u);
  std::vector<Job> guarded;
  for (const Job& j : jobs) {
    if (j.task_name == "guarded") guarded.push_back(j);
  }
  ASSERT_EQ(guarded.size(), 3u);
  ASSERT_TRUE(s->handle_result(failure(guarded[0])).ok());
  EXPECT_EQ(breaker_state("guarded"), 0);
  ASSERT_TRUE(s->handle_result(failure(guarded[1])).ok());
  EXPECT_EQ(breaker_state("guarded"), 1);
  std::vector<Result<ResultOutcome>> out = s->handle_results({success(guarded[2])});
  ASSERT_TRUE(out[0].ok());
  EXPECT_EQ(breaker_state("guarded"), 0);
  for (const Job& j : jobs) {
    if (j.task_name == "plain") {
      ASSERT_TRUE(s->handle_result(failure(j)).ok());
    }
  }
  EXPECT_FALSE(ok_or_die(db().get_circuit_breaker("plain")).has_value());
}

// A job that vanished before its dead-letter move, with no dispatch record
// here: Dead with an empty queue, the warning, and no entry.
TEST_F(ResultTest, VanishedJobIsDeadWithEmptyQueue) {
  auto s = sched();
  const std::string line = "job ghost disappeared before DLQ move";
  const std::size_t logs = logged(kHandlerTarget, line);
  JobFailure f{"ghost", "t", "lost", 0, 3, 1, false, true};
  Result<ResultOutcome> out = s->handle_result(f);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, ResultOutcome::failed(OutcomeKind::kDead, f, ""));
  EXPECT_EQ(logged(kHandlerTarget, line), logs + 1);
  EXPECT_TRUE(dead_of("ghost").empty());
}

// A fault at each SQL statement in turn (N = 1, 2, ... until a run meets
// none): the outcome is applied whole, or not at all and the error is the
// answer, with the job left Running under its claim for the sweeps.
TEST_F(ResultTest, FaultAtEveryStatementLeavesNoHalfAppliedOutcome) {
  struct Scenario {
    const char* name;
    std::function<JobResult(const Job&)> outcome;
    bool batch;
    bool budget_spent;
    std::set<OutcomeKind> allowed;
  };
  const Scenario scenarios[] = {
      {"success through the batch",
       [](const Job& j) -> JobResult { return success(j); },
       true,
       false,
       {OutcomeKind::kCompleted}},
      {"success alone",
       [](const Job& j) -> JobResult { return success(j); },
       false,
       false,
       {OutcomeKind::kCompleted}},
      {"failure retried",
       [](const Job& j) -> JobResult { return failure(j); },
       false,
       false,
       {OutcomeKind::kRetrying}},
      {"failure dead-lettered",
       [](const Job& j) -> JobResult { return failure(j, false); },
       false,
       false,
       {OutcomeKind::kDead}},
      // A fault in the budget's own statements retries anyway.
      {"retry budget spent",
       [](const Job& j) -> JobResult { return failure(j); },
       false,
       true,
       {OutcomeKind::kDead, OutcomeKind::kRetrying}},
      {"cancelled",
       [](const Job& j) -> JobResult {
         return JobCancelled{j.id, j.task_name, 3};
       },
       false,
       false,
       {OutcomeKind::kCancelled}},
  };
  auto plan = std::make_shared<FaultPlan>();
  int run = 0;
  for (const Scenario& sc : scenarios) {
    bool finished = false;
    for (std::uint64_t n = 1; n < 200 && !finished; ++n) {
      SCOPED_TRACE(std::string(sc.name) + ", statement " + std::to_string(n));
      store_.reset();
      path_ = dir_.file("faults" + std::to_string(++run) + ".db");
      storage::OpenOptions options;
      options.db_path = path_;
      options.clock = clock_;
      options.wrap_session = faulty_sessions(plan);
      store_.emplace(ok_or_die(storage::Storage::open(options)));
      auto s = sched();
      scheduler::TaskConfig config;
      config.circuit_breaker = scheduler::BreakerSettings{};
      config.circuit_breaker->threshold = 5;
      config.retry_budget = RateSpec::parse("1/h");
      ok_or_die(s->register_task("t", config));
      if (sc.budget_spent) {
        ASSERT_TRUE(ok_or_die(db().try_acquire_token("retry::::t", 1, 1.0 / 3600)));
      }
      put(job_request("t", 3));
      const Job job = dispatch_one(*s);

      plan->fail_nth(n);
      Result<ResultOutcome> out = [&]() -> Result<ResultOutcome> {
        if (!sc.batch) return s->handle_result(sc.outcome(job));
        std::vector<Result<ResultOutcome>> all =
            s->handle_results({sc.outcome(job)});
        return std::move(all.at(0));
      }();
      finished = plan->injected() == 0;
      plan->disarm();

      // A refused write leaves the outcome unapplied: answered with the
      // error (one outcome) or held for later (the batch path).
      if (!out.ok() || out->kind == OutcomeKind::kHeld) {
        EXPECT_EQ(job_of(job.id).status, JobStatus::kRunning);
        EXPECT_EQ(job_of(job.id).retry_count, 0);
        EXPECT_EQ(claim_owner_of(job.id), "scheduler-w1");
        EXPECT_TRUE(errors_of(job.id).empty());
        EXPECT_TRUE(metrics_of(job.id).empty());
        EXPECT_TRUE(dead_of(job.id).empty());
        EXPECT_EQ(ok_or_die(db().get_circuit_breaker("t"))->failure_count, 0);
        continue;
      }
      ASSERT_TRUE(sc.allowed.count(out->kind)) << static_cast<int>(out->kind);
      EXPECT_FALSE(has_claim(job.id));
      EXPECT_LE(errors_of(job.id).size(), 1u);
      EXPECT_LE(metrics_of(job.id).size(), 1u);
      switch (out->kind) {
        case OutcomeKind::kCompleted:
          EXPECT_EQ(status_of(job.id), "archived:2");
          EXPECT_TRUE(errors_of(job.id).empty());
          break;
        case OutcomeKind::kRetrying:
          EXPECT_EQ(status_of(job.id), "0");
          EXPECT_EQ(job_of(job.id).retry_count, 1);
          EXPECT_TRUE(dead_of(job.id).empty());
          break;
        case OutcomeKind::kDead:
          EXPECT_EQ(status_of(job.id), "archived:4");
          EXPECT_EQ(dead_of(job.id).size(), 1u);
          break;
        case OutcomeKind::kCancelled:
          EXPECT_EQ(status_of(job.id), "archived:5");
          EXPECT_TRUE(errors_of(job.id).empty());
          break;
        default:
          ADD_FAILURE() << "unexpected kind";
      }
    }
    EXPECT_TRUE(finished) << sc.name << ": a run without a fault was never reached";
  }
}

}  // namespace
}  // namespace tovrin::testing_util
