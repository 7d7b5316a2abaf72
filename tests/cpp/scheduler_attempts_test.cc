// SPDX-License-Identifier: Apache-2.0
// Which attempt an outcome belongs to, on every backend: the late outcome
// of an attempt that the timeout sweep failed and that was dispatched again
// never settles the newer attempt; and an outcome the store refuses for a
// while (a full disk, a server restarting) is held and applied once it
// takes writes again, still under its attempt's fence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/scheduler/in_flight.h"
#include "core/scheduler/maintenance.h"
#include "core/scheduler/scheduler.h"
#include "core/storage/worker_reaper.h"
#include "core/storage/storage.h"
#include "core/sync/channel.h"
#include "tests/cpp/forwarding_backend.h"
#include "tests/cpp/scheduler_fixture.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::scheduler {
namespace {

// The scheduler's claim role over a real backend, refusing the writes that
// apply outcomes with `refusal` while `down` is set: by default as a store
// that is full or restarting does.
class OutageClaims final : public storage::test_support::ForwardingBackend {
 public:
  explicit OutageClaims(storage::Storage inner)
      : ForwardingBackend(std::move(inner)) {}

  std::atomic<bool> down{false};
  CoreError refusal = CoreError::storage("database or disk is full",
                                         StorageCause::kUnavailable);

  Status complete_job(const std::string& id, std::optional<Bytes> result,
                      const std::optional<std::string>& ns,
                      const std::optional<storage::ClaimFence>& fence) const override {
    if (down) return outage();
    return inner()->complete_job(id, std::move(result), ns, fence);
  }
  Status complete_batch(const std::vector<storage::CompletedJob>& jobs,
                        const std::optional<std::string>& ns) const override {
    if (down) return outage();
    return inner()->complete_batch(jobs, ns);
  }
  Status retry_job(const std::string& id, std::int64_t due,
                   const std::optional<std::string>& ns,
                   const std::optional<storage::ClaimFence>& fence) const override {
    if (down) return outage();
    return inner()->retry_job(id, due, ns, fence);
  }
  Status mark_cancelled(const std::string& id,
                        const std::optional<std::string>& ns,
                        const std::optional<storage::ClaimFence>& fence) const override {
    if (down) return outage();
    return inner()->mark_cancelled(id, ns, fence);
  }
  Status move_to_dlq(const Job& job, const std::string& error,
                     const std::optional<std::string>& metadata, bool shed,
                     const std::optional<storage::ClaimFence>& fence) const override {
    if (down) return outage();
    return inner()->move_to_dlq(job, error, metadata, shed, fence);
  }
  // Calls of give_back_jobs, refused ones included.
  mutable std::atomic<int> give_back_writes{0};
  // A give-back naming this job is refused with `refusal`, as a trigger on
  // its row would refuse it. Set by the test's thread between calls.
  std::string refused_job;
  Result<std::vector<bool>> give_back_jobs(
      const std::vector<storage::GiveBackJob>& jobs,
      const std::optional<std::string>& ns) const override {
    ++give_back_writes;
    if (down) return outage();
    for (const storage::GiveBackJob& job : jobs) {
      if (job.job_id == refused_job) return outage();
    }
    return inner()->give_back_jobs(jobs, ns);
  }
  // While set, a move of a claim to another owner is refused as another
  // writer's lock refuses it past a stopping worker's deadline.
  std::atomic<bool> refuse_moves{false};
  Result<std::optional<std::int64_t>> reclaim_execution(
      const std::string& job_id, const std::string& from_owner,
      const std::string& to_owner) const override {
    if (refuse_moves) {
      return CoreError::storage("database is locked", StorageCause::kBusy);
    }
    return inner()->reclaim_execution(job_id, from_owner, to_owner);
  }
  // With `lose_claim_reply`, the next batch claim goes through and then
  // answers as a connection lost before its reply would.
  mutable std::atomic<bool> lose_claim_reply{false};
  Result<storage::ClaimedBatch> dequeue_and_claim_batch(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, std::uint64_t limit,
      const storage::LifoQueues& lifo, const std::string& owner,
      const storage::TaskFilter& tasks) const override {
    Result<storage::ClaimedBatch> claimed = inner()->dequeue_and_claim_batch(
        queues, now, ns, limit, lifo, owner, tasks);
    if (lose_claim_reply.exchange(false) && claimed.ok()) {
      return CoreError::storage("server closed the connection unexpectedly",
                                StorageCause::kUnavailable);
    }
    return claimed;
  }

 private:
  CoreError outage() const { return refusal; }
};

class AttemptsTest : public testing_util::StorageTest {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000'000;

  void SetUp() override {
    StorageTest::SetUp();
    clock().set(kStart);
    monotonic_->set(0);
  }

  std::unique_ptr<Scheduler> sched(
      std::shared_ptr<const storage::ClaimStore> claims = nullptr,
      const std::string& worker_id = "w1",
      std::optional<std::uint64_t> max_in_flight = std::nullopt,
      std::optional<SchedulerConfig::PoolSlots> slots = std::nullopt) {
    SchedulerStorage stores = SchedulerStorage::of(storage());
    if (claims) stores.claims = std::move(claims);
    SchedulerConfig config;
    config.batch_size = 16;
    config.max_in_flight = max_in_flight;
    config.pool_slots = slots;
    return std::make_unique<Scheduler>(
        std::move(stores), std::vector<std::string>{"default"},
        std::move(config), std::nullopt, worker_id,
        SchedulerEnv{open_options().clock, monotonic_, default_random_source()});
  }

  // One recovery pass of a live worker "w2" (registered here, removed
  // after): the ids of the jobs it failed, charging an attempt.
  std::vector<std::string> recover_as_w2() {
    storage::WorkerRegistration w2;
    w2.worker_id = "w2";
    w2.queues = "default";
    EXPECT_TRUE(db().register_worker(w2).ok());
    auto s2 = sched(nullptr, "w2", 4);
    std::vector<std::string> failed;
    Maintenance sweep2(
        *s2, MaintenanceStorage::of(storage()),
        [&](const Job& job, const std::string&, bool) -> Status {
          failed.push_back(job.id);
          return ok_status();
        },
        open_options().clock);
    sweep2.reap();
    EXPECT_TRUE(db().unregister_worker("w2").ok());
    return failed;
  }

  // The due jobs, dispatched by poll passes of `s`, with their leases.
  static std::vector<std::pair<Job, std::string>> dispatch(Scheduler& s) {
    auto ch = testing_util::ok_or_die(sync::bounded_channel<Job>(64));
    while (s.poll_once(ch.sender)) {
    }
    std::vector<Job> got;
    (void)ch.receiver.try_recv_many(got, 64);
    std::vector<std::pair<Job, std::string>> out;
    for (Job& job : got) {
      std::string lease = s.lease_of(job.id).value_or("");
      out.emplace_back(std::move(job), std::move(lease));
    }
    return out;
  }

  Job enqueue(std::int32_t max_retries = 3, const std::string& task = "t",
              Bytes payload = {}) {
    NewJob r;
    r.queue = "default";
    r.task_name = task;
    r.scheduled_at = kStart - 1;
    r.max_retries = max_retries;
    r.timeout_ms = 2000;
    r.payload = std::move(payload);
    return testing_util::ok_or_die(put(std::move(r)));
  }

  // A job with no retry left whose payload the claim leaves in the store.
  Job enqueue_large() {
    return enqueue(0, "t", Bytes(storage::kPayloadClaimBytes + 1, 7));
  }

  Job job_of(const std::string& id) {
    return *testing_util::ok_or_die(db().get_job(id, std::nullopt));
  }

  std::shared_ptr<testing_util::TestClock> monotonic_ =
      std::make_shared<testing_util::TestClock>();
};

JobResult outcome_of(const std::string& kind, const Job& job,
                     std::optional<std::string> lease) {
  if (kind == "success") {
    return JobSuccess{job.id, job.task_name, Bytes{1}, 5, std::move(lease)};
  }
  if (kind == "failure") {
    return JobFailure{job.id, job.task_name, "late", 0, job.max_retries,
                      5,      true,          false,  std::move(lease)};
  }
  return JobCancelled{job.id, job.task_name, 5, std::move(lease)};
}

// A sync task with a 2 s timeout sleeps on: the timeout sweep fails attempt
// 0, the job is dispatched again as attempt 1, and then attempt 0 reports.
// Its outcome names attempt 0's lease and is dropped; attempt 1 still runs
// under its own claim and settles the job.
TEST_P(AttemptsTest, LateOutcomeOfATimedOutAttemptLeavesTheNewerOneAlone) {
  for (const std::string kind : {"success", "failure", "cancelled"}) {
    SCOPED_TRACE(kind);
    auto s = sched();
    const Job job = enqueue();
    auto first = dispatch(*s);
    ASSERT_EQ(first.size(), 1u);
    const std::string lease0 = first[0].second;

    // The sweep's made-up failure carries no lease: it ends the current
    // dispatch.
    JobFailure timed_out{job.id, job.task_name, "job timed out after 2000ms",
                         0,      job.max_retries, 0, true, true};
    Result<ResultOutcome> swept = s->handle_result(timed_out);
    ASSERT_TRUE(swept.ok()) << swept.error().message();
    ASSERT_EQ(swept->kind, OutcomeKind::kRetrying);

    clock().set(kStart + 3'600'000);
    auto second = dispatch(*s);
    ASSERT_EQ(second.size(), 1u);
    const std::string lease1 = second[0].second;
    ASSERT_NE(lease0, lease1);
    ASSERT_EQ(job_of(job.id).retry_count, 1);

    std::vector<Result<ResultOutcome>> late =
        s->handle_results({outcome_of(kind, job, lease0)});
    ASSERT_TRUE(late[0].ok()) << late[0].error().message();
    EXPECT_EQ(*late[0], ResultOutcome::superseded(job.id));
    const Job running = job_of(job.id);
    EXPECT_EQ(running.status, JobStatus::kRunning);
    EXPECT_EQ(running.retry_count, 1);
    EXPECT_EQ(s->in_flight().in_flight(), 1u);
    EXPECT_EQ(s->lease_of(job.id), lease1);

    std::vector<Result<ResultOutcome>> done = s->handle_results(
        {JobSuccess{job.id, job.task_name, Bytes{2}, 5, lease1}});
    ASSERT_TRUE(done[0].ok()) << done[0].error().message();
    EXPECT_EQ(done[0]->kind, OutcomeKind::kCompleted);
    EXPECT_EQ(job_of(job.id).status, JobStatus::kComplete);
    EXPECT_EQ(job_of(job.id).result, std::optional<Bytes>(Bytes{2}));
    clock().set(kStart);
  }
}

// Successes and failures refused while the store is down are held, not
// dropped: the job stays Running under its claim, the timeout sweep is
// told to leave it, and once writes go through again the held outcome is
// applied under the fence of its attempt.
TEST_P(AttemptsTest, OutcomesRefusedDuringAnOutageAreAppliedAfterIt) {
  auto claims = std::make_shared<OutageClaims>(storage());
  auto s = sched(claims);
  const Job ok_job = enqueue();
  const Job failing_job = enqueue();
  auto jobs = dispatch(*s);
  ASSERT_EQ(jobs.size(), 2u);
  std::vector<JobResult> outcomes;
  for (auto& [job, lease] : jobs) {
    outcomes.push_back(job.id == ok_job.id
                           ? outcome_of("success", job, lease)
                           : outcome_of("failure", job, lease));
  }

  claims->down = true;
  std::vector<Result<ResultOutcome>> first = s->handle_results(outcomes);
  for (const Result<ResultOutcome>& answer : first) {
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->kind, OutcomeKind::kHeld);
  }
  EXPECT_EQ(s->held_count(), 2u);
  EXPECT_TRUE(s->holds_outcome(ok_job.id));
  EXPECT_FALSE(s->is_idle());
  EXPECT_EQ(job_of(ok_job.id).status, JobStatus::kRunning);
  // Not due yet; then due, but the store is still down.
  EXPECT_TRUE(s->retry_held().empty());
  monotonic_->advance(kHeldRetryMaxMs);
  EXPECT_TRUE(s->retry_held().empty());
  EXPECT_EQ(s->held_count(), 2u);

  claims->down = false;
  monotonic_->advance(kHeldRetryMaxMs);
  std::vector<Result<ResultOutcome>> applied = s->retry_held();
  ASSERT_EQ(applied.size(), 2u);
  for (const Result<ResultOutcome>& answer : applied) {
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->kind, answer->job_id == ok_job.id
                                ? OutcomeKind::kCompleted
                                : OutcomeKind::kRetrying);
  }
  EXPECT_EQ(s->held_count(), 0u);
  EXPECT_FALSE(s->holds_outcome(ok_job.id));
  EXPECT_EQ(job_of(ok_job.id).status, JobStatus::kComplete);
  EXPECT_EQ(job_of(failing_job.id).status, JobStatus::kPending);
  EXPECT_EQ(job_of(failing_job.id).retry_count, 1);
}

// The store refuses writes while worker w1 reports a success; the job's
// timeout passes meanwhile. When the store takes writes again, the timeout
// sweep of worker w2 comes first: the job is claimed by w1, which is live,
// so w2 leaves it to w1, whose held success then completes it. Once w1
// stops beating, w2 does time out what w1 still has Running.
TEST_P(AttemptsTest, HeldOutcomeOutlastsAnotherWorkersTimeoutSweep) {
  auto claims = std::make_shared<OutageClaims>(storage());
  auto s1 = sched(claims);
  storage::WorkerRegistration w1;
  w1.worker_id = "w1";
  w1.queues = "default";
  ASSERT_TRUE(db().register_worker(w1).ok());
  const Job held_job = enqueue();
  const Job stuck_job = enqueue();
  auto jobs = dispatch(*s1);
  ASSERT_EQ(jobs.size(), 2u);
  std::vector<JobResult> outcome;
  for (auto& [job, lease] : jobs) {
    if (job.id == held_job.id) outcome.push_back(outcome_of("success", job, lease));
  }
  claims->down = true;
  std::vector<Result<ResultOutcome>> held = s1->handle_results(std::move(outcome));
  ASSERT_TRUE(held[0].ok()) << held[0].error().message();
  ASSERT_EQ(held[0]->kind, OutcomeKind::kHeld);

  // Past both jobs' 2 s timeout; w1 still beats. The store is back.
  clock().set(kStart + 5'000);
  ASSERT_TRUE(db().worker_heartbeat("w1", std::nullopt).ok());
  claims->down = false;
  auto s2 = sched(nullptr, "w2");
  std::vector<std::string> failed;
  Maintenance sweep2(
      *s2, MaintenanceStorage::of(storage()),
      [&](const Job& job, const std::string& error, bool timed_out) -> Status {
        failed.push_back(job.id);
        Result<ResultOutcome> done = s2->handle_result(
            JobFailure{job.id, job.task_name, error, job.retry_count,
                       job.max_retries, 0, true, timed_out});
        if (!done.ok()) return done.error();
        return ok_status();
      },
      open_options().clock);
  sweep2.reap();
  EXPECT_EQ(failed, std::vector<std::string>{});
  EXPECT_EQ(job_of(held_job.id).status, JobStatus::kRunning);

  monotonic_->advance(kHeldRetryMaxMs);
  std::vector<Result<ResultOutcome>> applied = s1->retry_held();
  ASSERT_EQ(applied.size(), 1u);
  ASSERT_TRUE(applied[0].ok()) << applied[0].error().message();
  EXPECT_EQ(applied[0]->kind, OutcomeKind::kCompleted);
  EXPECT_EQ(job_of(held_job.id).status, JobStatus::kComplete);
  EXPECT_EQ(job_of(held_job.id).retry_count, 0);

  // w1 falls silent past the dead-worker window: its timed-out job is w2's
  // to fail now.
  clock().set(kStart + 5'000 + storage::kWorkerDeadAfterMs + 1);
  sweep2.reap();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0], stuck_job.id);
  EXPECT_EQ(job_of(stuck_job.id).retry_count, 1);
  clock().set(kStart);
}

// A write refused for good (a value the store cannot hold) is not held:
// waiting would not change it, and the job must stay open to the sweeps.
// A held outcome refused for good on a later try is given up likewise.
TEST_P(AttemptsTest, OnlyRefusalsForNowAreHeld) {
  auto claims = std::make_shared<OutageClaims>(storage());
  auto s = sched(claims);
  const Job first = enqueue();
  const Job second = enqueue();
  auto jobs = dispatch(*s);
  ASSERT_EQ(jobs.size(), 2u);
  const auto& [job_a, lease_a] = jobs[0];
  const auto& [job_b, lease_b] = jobs[1];

  claims->down = true;
  claims->refusal = CoreError::storage("text contains a NUL byte", false);
  std::vector<Result<ResultOutcome>> refused =
      s->handle_results({outcome_of("failure", job_a, lease_a)});
  ASSERT_FALSE(refused[0].ok());
  EXPECT_EQ(s->held_count(), 0u);
  EXPECT_FALSE(s->holds_outcome(job_a.id));

  claims->refusal =
      CoreError::storage("database or disk is full", StorageCause::kUnavailable);
  std::vector<Result<ResultOutcome>> held =
      s->handle_results({outcome_of("failure", job_b, lease_b)});
  ASSERT_TRUE(held[0].ok()) << held[0].error().message();
  ASSERT_EQ(held[0]->kind, OutcomeKind::kHeld);
  claims->refusal = CoreError::storage("text contains a NUL byte", false);
  monotonic_->advance(kHeldRetryMaxMs);
  std::vector<Result<ResultOutcome>> given_up = s->retry_held();
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_FALSE(given_up[0].ok());
  EXPECT_EQ(s->held_count(), 0u);
  EXPECT_FALSE(s->holds_outcome(job_b.id));
  EXPECT_EQ(job_of(first.id).status, JobStatus::kRunning);
  EXPECT_EQ(job_of(second.id).status, JobStatus::kRunning);
}

// A held outcome whose attempt lost the job meanwhile (another worker took
// the claim over) is dropped as superseded when it is retried.
TEST_P(AttemptsTest, HeldOutcomeStaysFencedByItsClaim) {
  auto claims = std::make_shared<OutageClaims>(storage());
  auto s = sched(claims);
  const Job job = enqueue();
  auto jobs = dispatch(*s);
  ASSERT_EQ(jobs.size(), 1u);
  claims->down = true;
  std::vector<Result<ResultOutcome>> held =
      s->handle_results({outcome_of("success", job, jobs[0].second)});
  ASSERT_TRUE(held[0].ok());
  ASSERT_EQ(held[0]->kind, OutcomeKind::kHeld);

  ASSERT_TRUE(MUST(db().reclaim_execution(job.id, "scheduler-w1",
                                          "scheduler-w2"))
                  .has_value());
  claims->down = false;
  monotonic_->advance(kHeldRetryMaxMs);
  std::vector<Result<ResultOutcome>> applied = s->retry_held();
  ASSERT_EQ(applied.size(), 1u);
  ASSERT_TRUE(applied[0].ok()) << applied[0].error().message();
  EXPECT_EQ(*applied[0], ResultOutcome::superseded(job.id));
  EXPECT_EQ(job_of(job.id).status, JobStatus::kRunning);
  EXPECT_EQ(s->held_count(), 0u);
}

// Jobs given back unstarted go back in one write. While the store refuses
// that write, for now (full) or for longer (a trigger, a permission, a
// read-only server after a failover), they stay Running under this
// worker's claim, held (the sweeps leave them), and go back to Pending
// uncharged, again in one write, once the store takes it.
TEST_P(AttemptsTest, AGiveBackTheStoreRefusesIsMadeOnceItTakesIt) {
  const std::vector<std::pair<std::string, CoreError>> refusals = {
      {"for now", CoreError::storage("database or disk is full",
                                     StorageCause::kUnavailable)},
      {"for good", CoreError::storage("permission denied for table jobs",
                                      StorageCause::kOther)},
  };
  for (const auto& [name, refusal] : refusals) {
    SCOPED_TRACE(name);
    MUST(clear_data());
    auto claims = std::make_shared<OutageClaims>(storage());
    claims->refusal = refusal;
    auto s = sched(claims);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(enqueue().id);
    const Job quick = enqueue();
    ASSERT_EQ(dispatch(*s).size(), 4u);
    ASSERT_TRUE(s->give_back(quick.id).ok());
    EXPECT_EQ(claims->give_back_writes.exchange(0), 1);
    EXPECT_EQ(job_of(quick.id).status, JobStatus::kPending);

    claims->down = true;
    ASSERT_TRUE(s->give_back(ids).ok());
    EXPECT_EQ(s->held_count(), 3u);
    for (const std::string& id : ids) {
      EXPECT_TRUE(s->holds_outcome(id));
      EXPECT_EQ(job_of(id).status, JobStatus::kRunning);
    }
    // Refused again: still held, still Running.
    monotonic_->advance(kHeldRetryMaxMs);
    EXPECT_TRUE(s->retry_held().empty());
    EXPECT_EQ(s->held_count(), 3u);

    claims->down = false;
    claims->give_back_writes = 0;
    monotonic_->advance(kHeldRetryMaxMs);
    EXPECT_TRUE(s->retry_held().empty());  // a give-back answers nothing
    EXPECT_EQ(claims->give_back_writes.load(), 1);
    EXPECT_EQ(s->held_count(), 0u);
    for (const std::string& id : ids) {
      EXPECT_FALSE(s->holds_outcome(id));
      const Job back = job_of(id);
      EXPECT_EQ(back.status, JobStatus::kPending);
      EXPECT_EQ(back.retry_count, 0);
      EXPECT_EQ(MUST(db().claim_owners({id}))[0], std::nullopt);
    }
  }
}

// The store refuses for good the give-back of one job of many: the others
// go back all the same, and only that one is held until the store takes it.
TEST_P(AttemptsTest, AGiveBackRefusedForOneJobHoldsOnlyThatJob) {
  auto claims = std::make_shared<OutageClaims>(storage());
  claims->refusal = CoreError::storage("new row violates a check constraint",
                                       StorageCause::kOther);
  auto s = sched(claims);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(enqueue().id);
  ASSERT_EQ(dispatch(*s).size(), 5u);
  claims->refused_job = ids[3];
  ASSERT_TRUE(s->give_back(ids).ok());
  EXPECT_EQ(s->held_count(), 1u);
  EXPECT_TRUE(s->holds_outcome(ids[3]));
  for (const std::string& id : ids) {
    EXPECT_EQ(job_of(id).status,
              id == ids[3] ? JobStatus::kRunning : JobStatus::kPending);
  }
  claims->refused_job.clear();
  monotonic_->advance(kHeldRetryMaxMs);
  EXPECT_TRUE(s->retry_held().empty());
  EXPECT_EQ(s->held_count(), 0u);
  EXPECT_EQ(job_of(ids[3]).status, JobStatus::kPending);
}

// A job whose give-back the store refuses for good is still this worker's:
// once a slot is free it runs here, under the claim and the lease it was
// dispatched with, ahead of the jobs not yet claimed, and its outcome
// settles it. One whose claim moved on meanwhile is neither run nor held.
TEST_P(AttemptsTest, AJobWhoseGiveBackIsRefusedRunsHereOnceASlotIsFree) {
  auto claims = std::make_shared<OutageClaims>(storage());
  claims->refusal =
      CoreError::storage("permission denied for table jobs", StorageCause::kOther);
  auto s = sched(claims, "w1", 2);
  const Job a = enqueue();
  const Job b = enqueue();
  auto first = dispatch(*s);
  ASSERT_EQ(first.size(), 2u);
  std::string lease_b;
  for (const auto& [job, lease] : first) {
    if (job.id == b.id) lease_b = lease;
  }
  claims->down = true;
  ASSERT_TRUE(s->give_back(b.id).ok());
  ASSERT_TRUE(s->holds_outcome(b.id));
  const Job c = enqueue();

  // a holds one slot; b takes the other, and c waits.
  auto again = dispatch(*s);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].first.id, b.id);
  EXPECT_EQ(again[0].second, lease_b);
  EXPECT_EQ(s->held_count(), 0u);
  EXPECT_FALSE(s->holds_outcome(b.id));
  EXPECT_EQ(job_of(c.id).status, JobStatus::kPending);
  EXPECT_EQ(job_of(b.id).retry_count, 0);
  claims->down = false;
  std::vector<Result<ResultOutcome>> done = s->handle_results(
      {outcome_of("success", again[0].first, lease_b),
       outcome_of("success", a, first[0].first.id == a.id ? first[0].second
                                                          : first[1].second)});
  for (const Result<ResultOutcome>& answer : done) {
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->kind, OutcomeKind::kCompleted);
  }
  EXPECT_EQ(job_of(b.id).status, JobStatus::kComplete);

  // c now; its give-back refused, then its claim taken over by another
  // worker (this one counted dead during a stall): not run here.
  auto third = dispatch(*s);
  ASSERT_EQ(third.size(), 1u);
  ASSERT_EQ(third[0].first.id, c.id);
  claims->down = true;
  ASSERT_TRUE(s->give_back(c.id).ok());
  ASSERT_TRUE(MUST(db().reclaim_execution(c.id, "scheduler-w1",
                                          "scheduler-w2"))
                  .has_value());
  EXPECT_TRUE(dispatch(*s).empty());
  EXPECT_EQ(s->held_count(), 0u);
  EXPECT_EQ(job_of(c.id).status, JobStatus::kRunning);
  EXPECT_EQ(MUST(db().claim_owners({c.id}))[0],
            std::optional<std::string>("scheduler-w2"));
}

// With task threads and async slots, a held job runs only on a free slot
// of its own kind.
TEST_P(AttemptsTest, AHeldJobWaitsForASlotOfItsKind) {
  auto claims = std::make_shared<OutageClaims>(storage());
  claims->refusal =
      CoreError::storage("permission denied for table jobs", StorageCause::kOther);
  auto s = sched(claims, "w1", 2, SchedulerConfig::PoolSlots{1, 1});
  s->set_coroutine_tasks({"co"});
  const Job job = enqueue();
  ASSERT_EQ(dispatch(*s).size(), 1u);
  claims->down = true;
  ASSERT_TRUE(s->give_back(job.id).ok());
  // Another thread job holds the only task thread; the async slot is free.
  s->track_dispatch("busy", "t", 0, 1);
  EXPECT_TRUE(dispatch(*s).empty());
  EXPECT_TRUE(s->holds_outcome(job.id));
  s->untrack_dispatch("busy");
  auto ran = dispatch(*s);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].first.id, job.id);
  EXPECT_FALSE(s->holds_outcome(job.id));
}

// A give-back the store still refuses when the worker stops: the stop
// does not wait for it, and leaves the job, which never started, to the
// next worker's recovery, which gives it back uncharged (with no retry
// left, charging it would make it dead) even past its timeout: once the
// store takes it, or, while the store still refuses, held by that worker
// in its turn.
TEST_P(AttemptsTest, AGiveBackStillRefusedAtAStopIsRecoveredUncharged) {
  for (const bool store_takes_it : {true, false}) {
    SCOPED_TRACE(store_takes_it ? "the store takes it" : "still refused");
    MUST(clear_data());
    clock().set(kStart);
    auto claims1 = std::make_shared<OutageClaims>(storage());
    claims1->refusal = CoreError::storage("permission denied for table jobs",
                                          StorageCause::kOther);
    auto s1 = sched(claims1, "w1", 4);
    const Job j1 = enqueue(0);
    const Job j2 = enqueue(0);
    ASSERT_EQ(dispatch(*s1).size(), 2u);
    claims1->down = true;
    ASSERT_TRUE(s1->give_back(std::vector<std::string>{j1.id, j2.id}).ok());
    ASSERT_EQ(s1->held_count(), 2u);
    // Three quarters of the 2 s timeout gone: too late to start here.
    clock().set(kStart + 1'500);
    EXPECT_TRUE(dispatch(*s1).empty());
    EXPECT_EQ(s1->held_count(), 2u);
    EXPECT_TRUE(s1->is_idle());  // nothing runs for a held give-back
    s1->drop_held();
    EXPECT_EQ(s1->held_count(), 0u);
    for (const Job& j : {j1, j2}) {
      EXPECT_EQ(job_of(j.id).status, JobStatus::kRunning);
      EXPECT_EQ(MUST(db().claim_owners({j.id}))[0],
                std::optional<std::string>("unstarted-scheduler-w1"));
    }

    // Past the jobs' timeout, w2 sweeps.
    clock().set(kStart + 5'000);
    storage::WorkerRegistration w2;
    w2.worker_id = "w2";
    w2.queues = "default";
    ASSERT_TRUE(db().register_worker(w2).ok());
    auto claims2 = std::make_shared<OutageClaims>(storage());
    claims2->refusal = claims1->refusal;
    claims2->down = !store_takes_it;
    auto s2 = sched(claims2, "w2", 4);
    std::vector<std::string> failed;
    Maintenance sweep2(
        *s2, MaintenanceStorage::of(storage()),
        [&](const Job& job, const std::string& error, bool timed_out) -> Status {
          failed.push_back(job.id);
          Result<ResultOutcome> done = s2->handle_result(
              JobFailure{job.id, job.task_name, error, job.retry_count,
                         job.max_retries, 0, true, timed_out});
          if (!done.ok()) return done.error();
          return ok_status();
        },
        open_options().clock);
    sweep2.reap();
    EXPECT_EQ(failed, std::vector<std::string>{});
    for (const Job& j : {j1, j2}) {
      const Job after = job_of(j.id);
      EXPECT_EQ(after.retry_count, 0);
      if (store_takes_it) {
        EXPECT_EQ(after.status, JobStatus::kPending);
        EXPECT_EQ(MUST(db().claim_owners({j.id}))[0], std::nullopt);
      } else {
        EXPECT_EQ(after.status, JobStatus::kRunning);
        EXPECT_TRUE(s2->holds_outcome(j.id));
        // Still a claim that says the job never started: a crash of w2
        // now leaves it to the next recovery, uncharged.
        EXPECT_EQ(MUST(db().claim_owners({j.id}))[0],
                  std::optional<std::string>("unstarted-scheduler-w2"));
      }
    }
    if (!store_takes_it) {
      claims2->down = false;
      monotonic_->advance(kHeldRetryMaxMs);
      EXPECT_TRUE(s2->retry_held().empty());
      EXPECT_EQ(job_of(j1.id).status, JobStatus::kPending);
      EXPECT_EQ(job_of(j2.id).retry_count, 0);
    }
    ASSERT_TRUE(db().unregister_worker("w2").ok());
  }
  clock().set(kStart);
}

// A stop does not give back a job whose payload stayed in the store where
// that writes the payload again (SQLite rebuilds the whole row, seconds for
// a large one): its claim goes to the unstarted owner, and the next
// worker's recovery gives it back uncharged. A small job beside it goes
// back at once, as does the large one on a store that keeps the payload.
TEST_P(AttemptsTest, AStopLeavesALargeJobToTheRecoveryWhereItsGiveBackRewritesIt) {
  const bool rewrites = db().give_back_rewrites_payload();
  EXPECT_EQ(rewrites, db().kind() == storage::BackendKind::kSqlite);
  const Job large = enqueue_large();
  const Job small = enqueue(0);
  auto s1 = sched(nullptr, "w1", 4);
  ASSERT_EQ(dispatch(*s1).size(), 2u);
  s1->set_stop_deadline(std::chrono::steady_clock::now() +
                        std::chrono::seconds(30));
  ASSERT_TRUE(s1->give_back(std::vector<std::string>{large.id, small.id}).ok());
  EXPECT_EQ(s1->held_count(), 0u);
  EXPECT_EQ(s1->in_flight().in_flight(), 0u);
  EXPECT_EQ(job_of(small.id).status, JobStatus::kPending);
  EXPECT_EQ(job_of(large.id).status,
            rewrites ? JobStatus::kRunning : JobStatus::kPending);
  EXPECT_EQ(MUST(db().claim_owners({large.id}))[0],
            rewrites ? std::optional<std::string>("unstarted-scheduler-w1")
                     : std::nullopt);

  EXPECT_EQ(recover_as_w2(), std::vector<std::string>{});
  const Job after = job_of(large.id);
  EXPECT_EQ(after.status, JobStatus::kPending);
  EXPECT_EQ(after.retry_count, 0);
  EXPECT_EQ(MUST(db().claim_owners({large.id}))[0], std::nullopt);
}

// At a stop past its deadline (a drain budget of 0) the move of a large
// job's claim to the unstarted owner waits for no lock: one held by
// another writer at that moment refused it, and the job stayed under the
// worker's own claim, which the next worker's recovery charged as a dead
// worker's. The refused move is held and made by the stop's last writes.
TEST_P(AttemptsTest, AStopMakesARefusedMoveOfALargeJobsClaimOnceMore) {
  if (!db().give_back_rewrites_payload()) {
    GTEST_SKIP() << "a stop gives a large job back here";
  }
  const Job large = enqueue_large();
  auto claims = std::make_shared<OutageClaims>(storage());
  auto s1 = sched(claims, "w1", 4);
  ASSERT_EQ(dispatch(*s1).size(), 1u);
  s1->set_stop_deadline(std::chrono::steady_clock::now());
  claims->refuse_moves = true;
  ASSERT_TRUE(s1->give_back(large.id).ok());
  EXPECT_EQ(s1->held_count(), 1u);
  EXPECT_TRUE(dispatch(*s1).empty()) << "a move is no job to run here";
  // Refused again by a later try: still held.
  monotonic_->advance(kHeldRetryMaxMs);
  EXPECT_TRUE(s1->retry_held().empty());
  EXPECT_EQ(s1->held_count(), 1u);
  EXPECT_EQ(MUST(db().claim_owners({large.id}))[0],
            std::optional<std::string>("scheduler-w1"));

  claims->refuse_moves = false;
  s1->drop_held();
  EXPECT_EQ(s1->held_count(), 0u);
  EXPECT_FALSE(s1->holds_outcome(large.id));
  EXPECT_EQ(MUST(db().claim_owners({large.id}))[0],
            std::optional<std::string>("unstarted-scheduler-w1"));
  EXPECT_EQ(recover_as_w2(), std::vector<std::string>{});
  const Job after = job_of(large.id);
  EXPECT_EQ(after.status, JobStatus::kPending);
  EXPECT_EQ(after.retry_count, 0);
}

// A stop closes the start gate before anything else: no job starts after
// it. Its first writes move the claims of the jobs that never started to
// the unstarted owner, so a crash (or a deadline) before their give-backs
// leaves them to an uncharged recovery; the job that started keeps its
// claim. Then it gives them all back itself, fenced by the moved claims.
TEST_P(AttemptsTest, AStopMarksTheClaimsOfUnstartedJobsBeforeItGivesThemBack) {
  auto claims = std::make_shared<OutageClaims>(storage());
  auto s1 = sched(claims, "w1", 4);
  const Job started = enqueue(0);
  const Job waiting = enqueue(0);
  const Job left = enqueue(0);
  ASSERT_EQ(dispatch(*s1).size(), 3u);
  EXPECT_TRUE(s1->may_start(started.id));
  EXPECT_FALSE(s1->may_start("not-in-flight"));
  s1->set_stop_deadline(std::chrono::steady_clock::now() +
                        std::chrono::seconds(30));
  EXPECT_FALSE(s1->may_start(waiting.id));
  // The store takes the marks, then refuses the give-backs that follow.
  claims->down = true;
  s1->leave_unstarted_at_stop();
  EXPECT_EQ(MUST(db().claim_owners({started.id}))[0],
            std::optional<std::string>("scheduler-w1"));
  for (const Job& j : {waiting, left}) {
    EXPECT_EQ(MUST(db().claim_owners({j.id}))[0],
              std::optional<std::string>("unstarted-scheduler-w1"));
    EXPECT_EQ(job_of(j.id).status, JobStatus::kRunning);
  }
  EXPECT_EQ(s1->held_count(), 2u);
  EXPECT_EQ(s1->in_flight().in_flight(), 1u) << "only the job that started";

  // Once the store takes writes again, the held give-backs are made under
  // the moved claims.
  claims->down = false;
  monotonic_->advance(60'000);
  s1->retry_held();
  EXPECT_EQ(s1->held_count(), 0u);
  for (const Job& j : {waiting, left}) {
    EXPECT_EQ(job_of(j.id).status, JobStatus::kPending);
    EXPECT_EQ(job_of(j.id).retry_count, 0);
    EXPECT_EQ(MUST(db().claim_owners({j.id}))[0], std::nullopt);
  }
  // The stopping worker died with the job that started: the next worker's
  // recovery charges that one alone.
  EXPECT_EQ(recover_as_w2(), std::vector<std::string>{started.id});
}

// A worker back from a stall gives back a job another worker took over
// meanwhile: the give-back is refused by the other's claim, which stays.
TEST_P(AttemptsTest, AGiveBackLeavesAJobAnotherWorkerTookOver) {
  auto s = sched();
  const Job job = enqueue();
  ASSERT_EQ(dispatch(*s).size(), 1u);
  ASSERT_TRUE(MUST(db().reclaim_execution(job.id, "scheduler-w1",
                                          "scheduler-w2"))
                  .has_value());
  ASSERT_TRUE(s->give_back(job.id).ok());
  EXPECT_EQ(job_of(job.id).status, JobStatus::kRunning);
  EXPECT_EQ(MUST(db().claim_owners({job.id}))[0],
            std::optional<std::string>("scheduler-w2"));
  EXPECT_EQ(s->held_count(), 0u);
}

// A batch claim that went through but whose reply was lost leaves jobs
// Running under this worker's claims that it never learnt of: its next
// pass finds them and gives them back uncharged, and they run later.
TEST_P(AttemptsTest, TheJobsOfAClaimWhoseReplyWasLostAreGivenBack) {
  auto claims = std::make_shared<OutageClaims>(storage());
  auto s = sched(claims);
  const Job a = enqueue();
  const Job b = enqueue();
  claims->lose_claim_reply = true;
  EXPECT_TRUE(dispatch(*s).empty());
  EXPECT_EQ(job_of(a.id).status, JobStatus::kRunning);

  EXPECT_TRUE(dispatch(*s).empty());  // given back, due a little later
  for (const Job& job : {a, b}) {
    const Job back = job_of(job.id);
    EXPECT_EQ(back.status, JobStatus::kPending);
    EXPECT_EQ(back.retry_count, 0);
  }
  clock().set(kStart + 1000);
  EXPECT_EQ(dispatch(*s).size(), 2u);
}

TOVRIN_ALL_BACKENDS(AttemptsTest);

}  // namespace
}  // namespace tovrin::scheduler
