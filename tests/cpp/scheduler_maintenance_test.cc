// SPDX-License-Identifier: Apache-2.0
// The maintenance pass: duty periods, the reap sweeps (expiry, locks, stale
// claims), timed-out jobs, dead workers' jobs, the dead-letter auto-retry
// across two workers, a failing duty that leaves the pass going, and the
// watch over the database file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "tests/cpp/maintenance_fixture.h"

namespace tovrin::scheduler {
namespace {

using testing_util::Failed;
using testing_util::MaintenanceStores;
using testing_util::ok_or_die;

class MaintenanceTest : public testing_util::MaintenanceTest {};

TEST(DutyDueTest, MultiplesOfThePeriodAndZeroOnlyAtWrap) {
  struct Case {
    std::uint32_t counter, period;
    bool due;
  };
  const Case cases[] = {
      {1, 1, true},    {2, 1, true},    {1, 100, false}, {99, 100, false},
      {100, 100, true}, {200, 100, true}, {0, 0, true},    {1, 0, false},
      {4294967295u, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(duty_due(c.counter, c.period), c.due)
        << c.counter << " % " << c.period;
  }
}

// Each duty runs on the passes its own period names, counted from 1; a
// period of 0 never comes round within a test.
TEST_F(MaintenanceTest, PassRunsEachDutyOnItsOwnPeriod) {
  struct Case {
    std::uint32_t reap, periodic, cleanup, retry;
    int reaps, periodics, cleanups, retries;
  };
  const Case cases[] = {
      {2, 3, 4, 5, /*over 20 passes*/ 10, 6, 5, 4},
      {0, 0, 0, 0, 0, 0, 0, 0},
      {1, 100, 1200, 60, 20, 0, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SchedulerConfig config;
    config.reap_interval = c.reap;
    config.periodic_interval = c.periodic;
    config.cleanup_interval = c.cleanup;
    config.dlq_retry_interval = c.retry;
    config.dlq_auto_retry_delay_ms = 1000;
    auto& w = worker("w" + std::to_string(++n), config);
    int cleanups = 0;
    w->set_cleanup([&] { ++cleanups; });
    std::vector<int> maintained;
    for (int pass = 1; pass <= 20; ++pass) {
      if (w->run_pass()) maintained.push_back(pass);
    }
    EXPECT_EQ(w.stores->calls("expire_pending_jobs"), c.reaps);
    EXPECT_EQ(w.stores->calls("due_periodic_tasks"), c.periodics);
    EXPECT_EQ(cleanups, c.cleanups);
    EXPECT_EQ(w.stores->calls("dlq_auto_retry_candidates"), c.retries);
    // The pass counts as work exactly when the periodic query ran.
    EXPECT_EQ(static_cast<int>(maintained.size()), c.periodics);
    if (c.periodic == 3) {
      EXPECT_EQ(maintained, (std::vector<int>{3, 6, 9, 12, 15, 18}));
    }
  }
  // Without a configured delay the auto-retry never runs.
  SchedulerConfig no_delay;
  no_delay.dlq_retry_interval = 1;
  auto& w = worker("w-no-delay", no_delay);
  w->run_pass();
  EXPECT_EQ(w.stores->calls("dlq_auto_retry_candidates"), 0);
}

TEST_F(MaintenanceTest, ReapExpiresJobsLocksAndStaleClaimsOfFinishedJobs) {
  NewJob expiring = request("expiring");
  expiring.expires_at = kStart + 1000;
  const Job doomed = put(expiring);
  ASSERT_TRUE(ok_or_die(db().acquire_lock("lock", "holder", 1000)));
  // `parked` went back to Pending keeping its claim row; `running` holds
  // its claim and runs for hours.
  NewJob long_running = request();
  long_running.timeout_ms = 10 * 3'600'000;
  put(long_running);
  put(long_running);
  const Job parked = claim("scheduler-w1");
  const Job running = claim("scheduler-w1");
  ok_or_die(db().reschedule_job(parked.id, kStart + 10 * 3'600'000, std::nullopt));
  auto& w = worker("w1");

  clock_->advance(1001);
  w->reap();
  EXPECT_EQ(status_of(doomed.id), "archived:5");
  EXPECT_EQ(ok_or_die(db().get_lock_info("lock")), std::nullopt);
  EXPECT_TRUE(has_claim(parked.id)) << "younger than an hour";

  clock_->set(kStart + 3'600'001);
  w->reap();
  EXPECT_FALSE(has_claim(parked.id));
  EXPECT_TRUE(has_claim(running.id)) << "a Running job keeps its claim";
  EXPECT_EQ(status_of(running.id), "1");
  EXPECT_TRUE(w.failed.empty());
}

TEST_F(MaintenanceTest, TimedOutJobsAreFailedWithTheirTimeout) {
  NewJob quick = request();
  quick.timeout_ms = 1000;
  NewJob slow = request();
  slow.timeout_ms = 5000;
  put(quick);
  put(slow);
  const Job a = claim("scheduler-w1");
  const Job b = claim("scheduler-w1");
  auto& w = worker("w1");

  clock_->advance(1000);
  w->reap();
  EXPECT_TRUE(w.failed.empty()) << "at its limit, not past it";
  clock_->advance(1);
  w->reap();
  EXPECT_EQ(w.failed, (std::vector<Failed>{{a.id, "job timed out after 1000ms", true}}));
  w.failed.clear();
  clock_->advance(5000);
  w->reap();
  // The callback did not move the job, so the first is failed again.
  EXPECT_EQ(w.failed, (std::vector<Failed>{{a.id, "job timed out after 1000ms", true},
                                           {b.id, "job timed out after 5000ms", true}}));
}

// The store counts a timeout from the claim, but an attempt begins with its
// body: a job of this worker whose body has not begun (its large payload
// still read or decoded) is not timed out, one that began is timed out
// from its start, and one whose outcome reached the result handler first
// is left to that outcome. An outcome that comes after the sweep failed
// its attempt is dropped, whatever its own clock said.
TEST_F(MaintenanceTest, ATimeoutCountsFromTheBodysStartAndYieldsToAnOutcome) {
  NewJob r = request();
  r.timeout_ms = 1000;
  put(r);
  put(r);
  auto& w = worker("w1");
  scheduler::Scheduler& s = *w.scheduler;
  auto claimed = [&] {
    const Job job = *ok_or_die(
        db().dequeue({"default"}, clock_->now_ms(), std::nullopt, {}));
    const std::int64_t epoch =
        *ok_or_die(db().claim_execution(job.id, s.claim_owner()));
    s.track_dispatch(job.id, job.task_name, job.retry_count, epoch);
    return std::pair{job, epoch};
  };
  const auto [late, late_epoch] = claimed();
  const auto [settling, settling_epoch] = claimed();

  clock_->advance(1001);
  w->reap();
  EXPECT_TRUE(w.failed.empty()) << "neither body has begun";

  ASSERT_TRUE(s.may_start(late.id));
  ASSERT_TRUE(s.may_start(settling.id));
  clock_->advance(1000);
  w->reap();
  EXPECT_TRUE(w.failed.empty()) << "both bodies are within their timeout";

  // The outcome of `settling` reaches the result handler (its dispatch
  // ends) and is being applied as the sweep comes.
  s.track_removals({settling.id}, {settling_epoch}, /*settling=*/true);
  clock_->advance(1);
  w->reap();
  EXPECT_EQ(w.failed,
            (std::vector<Failed>{{late.id, "job timed out after 1000ms", true}}));

  // The success of `late` comes after the sweep failed its attempt, though
  // its own clock says it ran 0.9 s: dropped, not applied over the failure.
  std::vector<JobResult> outcomes;
  outcomes.push_back(JobSuccess{late.id, late.task_name, Bytes{1},
                                900'000'000, encode_lease(late_epoch)});
  outcomes.push_back(JobSuccess{settling.id, settling.task_name, Bytes{2},
                                1'900'000'000, encode_lease(settling_epoch)});
  std::vector<Result<ResultOutcome>> handled = s.handle_results(std::move(outcomes));
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(ok_or_die(std::move(handled[0])).kind, OutcomeKind::kSuperseded);
  EXPECT_EQ(status_of(late.id), "1") << "left to the sweep's failure";
  EXPECT_EQ(ok_or_die(std::move(handled[1])).kind, OutcomeKind::kCompleted);
  EXPECT_EQ(status_of(settling.id), "archived:2");

  // Once settled, a job the store still shows Running is the sweep's.
  w.failed.clear();
  w->reap();
  EXPECT_EQ(w.failed,
            (std::vector<Failed>{{late.id, "job timed out after 1000ms", true}}));
}

// A worker times out its own jobs and those of no live worker; another
// live worker's are left to it (it may hold their outcome for a store that
// refused it for a while), until that worker stops beating.
TEST_F(MaintenanceTest, TimeoutsOfAnotherLiveWorkersJobsAreLeftToIt) {
  NewJob quick = request();
  quick.timeout_ms = 1000;
  for (int i = 0; i < 4; ++i) put(quick);
  const Job own = claim("scheduler-w1");
  const Job others = claim("scheduler-w2");
  const Job dead = claim("scheduler-gone");
  const Job foreign = claim("someone-else");
  for (const char* id : {"w1", "w2"}) register_worker(id);
  auto& w1 = worker("w1");

  clock_->advance(2000);
  beat("w1");
  beat("w2");
  w1->reap();
  EXPECT_EQ(w1.failed, (std::vector<Failed>{
                           {own.id, "job timed out after 1000ms", true},
                           {dead.id, "job timed out after 1000ms", true},
                           {foreign.id, "job timed out after 1000ms", true},
                           {dead.id, "worker scheduler-gone died; recovering in-flight job",
                            false}}));

  w1.failed.clear();
  clock_->advance(30'001);
  beat("w1");
  w1->reap();
  EXPECT_NE(std::find(w1.failed.begin(), w1.failed.end(),
                      Failed{others.id, "job timed out after 1000ms", true}),
            w1.failed.end());
}

// A worker that never sweeps (reap interval 0) claims under its unswept
// owner: while it beats, the others time out its jobs (nobody else would)
// and take none of its running ones as orphans; once it stops beating,
// they are recovered like any dead worker's.
TEST_F(MaintenanceTest, ALiveWorkerThatNeverSweepsHasItsTimeoutsTakenByOthers) {
  scheduler::SchedulerConfig never;
  never.reap_interval = 0;
  auto& w0 = worker("w0", never);
  ASSERT_EQ(w0.scheduler->claim_owner(), "unswept-scheduler-w0");
  NewJob quick = request();
  quick.timeout_ms = 1000;
  NewJob slow = request();
  slow.timeout_ms = 3'600'000;
  put(quick);
  put(slow);
  const Job timed = claim(w0.scheduler->claim_owner());
  const Job running = claim(w0.scheduler->claim_owner());
  for (const char* id : {"w0", "w1"}) register_worker(id);
  auto& w1 = worker("w1");
  EXPECT_EQ(w1.scheduler->claim_owner(), "scheduler-w1");

  clock_->advance(2000);
  beat("w0");
  beat("w1");
  w1->reap();
  EXPECT_EQ(w1.failed,
            (std::vector<Failed>{{timed.id, "job timed out after 1000ms", true}}));

  w1.failed.clear();
  clock_->advance(30'001);
  beat("w1");
  w1->reap();
  EXPECT_NE(std::find(w1.failed.begin(), w1.failed.end(),
                      Failed{running.id,
                             "worker unswept-scheduler-w0 died; recovering "
                             "in-flight job",
                             false}),
            w1.failed.end());
}

// A failed result stops the time-outs of the pass and the orphan recovery.
TEST_F(MaintenanceTest, FailedTimeoutStopsThePassReap) {
  NewJob quick = request();
  quick.timeout_ms = 1000;
  put(quick);
  put(quick);
  NewJob orphan = request();
  orphan.timeout_ms = 3'600'000;
  put(orphan);
  const Job a = claim("scheduler-w1");
  claim("scheduler-w1");
  const Job o = claim("scheduler-gone");
  register_worker("w1");
  auto& w = worker("w1");
  w.answer = CoreError::storage("result handler down");

  clock_->advance(2000);
  w->reap();
  ASSERT_EQ(w.failed.size(), 1u);
  EXPECT_EQ(w.failed[0].job_id, a.id);
  EXPECT_EQ(count_logged(kSchedulerTarget, log::Level::kError,
                         "reap error: " + CoreError::storage("result handler down").message()),
            1);
  EXPECT_EQ(claim_owner_of(o.id), "scheduler-gone");
  EXPECT_EQ(w.stores->calls("list_live_workers"), 0);
}

TEST_F(MaintenanceTest, DeadWorkersJobsAreRecoveredAndLiveOnesLeftAlone) {
  NewJob r = request();
  r.timeout_ms = 3'600'000;
  for (int i = 0; i < 3; ++i) put(r);
  const Job own = claim("scheduler-w1");
  const Job dead = claim("scheduler-w2");
  const Job foreign = claim("someone-else");
  for (const char* id : {"w1", "w2", "w3"}) register_worker(id);
  auto& w1 = worker("w1");
  auto& w3 = worker("w3");

  clock_->advance(20'000);
  beat("w1");
  beat("w3");
  w1->reap();
  EXPECT_TRUE(w1.failed.empty()) << "w2 beat 20 s ago: still live";

  clock_->advance(10'001);  // w2's last beat is now past the 30 s window
  beat("w3");
  w1->reap();
  EXPECT_EQ(w1.failed, (std::vector<Failed>{
                           {dead.id, "worker scheduler-w2 died; recovering in-flight job", false}}));
  EXPECT_EQ(claim_owner_of(dead.id), "scheduler-w1");
  std::optional<DispatchRecord> tracked = w1.scheduler->in_flight().find(dead.id);
  ASSERT_TRUE(tracked.has_value());
  EXPECT_TRUE(tracked->epoch.has_value());
  EXPECT_EQ(tracked->attempt, dead.retry_count);
  EXPECT_EQ(w1.scheduler->lease_of(dead.id), encode_lease(*tracked->epoch));
  EXPECT_EQ(claim_owner_of(own.id), "scheduler-w1");
  EXPECT_EQ(claim_owner_of(foreign.id), "someone-else")
      << "a claim no scheduler took belongs to no worker";

  // The job is now w1's (live): another worker's pass leaves it.
  w3->reap();
  EXPECT_TRUE(w3.failed.empty());
}

// A worker stalled past the window comes back between the pass's listing
// of live workers and its read of the claims: it registered before it
// claimed, so its jobs stay its own.
TEST_F(MaintenanceTest, AWorkerBackBeforeTheClaimsAreReadKeepsItsJobs) {
  NewJob r = request();
  r.timeout_ms = 3'600'000;
  put(r);
  const Job job = claim("scheduler-w2");
  register_worker("w1");
  register_worker("w2");
  auto& w1 = worker("w1");
  clock_->advance(31'000);
  beat("w1");
  bool back = false;
  w1.stores->hook_op = "list_live_workers";
  w1.stores->hook = [&] {
    if (std::exchange(back, true)) return;
    storage::WorkerRegistration w2;
    w2.worker_id = "w2";
    w2.queues = "default";
    ok_or_die(db().renew_worker(w2, std::nullopt));
  };
  w1->reap();
  EXPECT_TRUE(back);
  EXPECT_TRUE(w1.failed.empty());
  EXPECT_EQ(claim_owner_of(job.id), "scheduler-w2");
}

TEST_F(MaintenanceTest, NothingIsRecoveredWhileNoWorkerIsSeenLive) {
  NewJob r = request();
  r.timeout_ms = 3'600'000;
  put(r);
  const Job job = claim("scheduler-w2");
  auto& w1 = worker("w1");  // never registered, like every other worker
  clock_->advance(60'000);
  w1->reap();
  EXPECT_TRUE(w1.failed.empty());
  EXPECT_EQ(claim_owner_of(job.id), "scheduler-w2");
}

TEST_F(MaintenanceTest, RecoveryFailureIsLoggedAndForgetsTheDispatch) {
  NewJob r = request();
  r.timeout_ms = 3'600'000;
  put(r);
  put(r);
  const Job first = claim("scheduler-w2");
  const Job second = claim("scheduler-w2");
  register_worker("w1");
  auto& w1 = worker("w1");
  w1.answer = CoreError::storage("result handler down");
  clock_->advance(31'000);
  beat("w1");
  w1->reap();
  ASSERT_EQ(w1.failed.size(), 2u) << "one failure does not stop the next";
  for (const Job* job : {&first, &second}) {
    EXPECT_EQ(count_logged(kMaintenanceTarget, log::Level::kWarn,
                           "recover_orphaned_jobs: handle_result failed for " + job->id +
                               ": " + CoreError::storage("result handler down").message()),
              1);
    EXPECT_FALSE(w1.scheduler->in_flight().find(job->id).has_value());
  }
  EXPECT_EQ(w1.scheduler->in_flight().in_flight(), 0u);
}

// Two workers meet one dead letter: the second lists it before the first
// retries it, and still only one job comes of it.
TEST_F(MaintenanceTest, DeadLetterIsAutoRetriedOnceAcrossWorkers) {
  SchedulerConfig config;
  config.dlq_auto_retry_delay_ms = 60'000;
  config.dlq_retry_interval = 1;
  for (const char* task : {"boom", "shed", "limited"}) put(request("default", task));
  const std::pair<const char*, const char*> errors[] = {
      {"boom", "ValueError: boom"},
      {"shed", "codel: queue 'default' sojourn 900ms over target"},
      {"limited", "rate_limit: task 'limited' over 10/s"}};
  for (const auto& [task, error] : errors) {
    const Job job = claim("scheduler-x");
    ASSERT_EQ(job.task_name, task);
    ok_or_die(db().move_to_dlq(job, error, std::nullopt, false, std::nullopt));
  }
  auto& a = worker("a", config, std::nullopt, /*own_handle=*/true);
  auto& b = worker("b", config, std::nullopt, /*own_handle=*/true);
  auto dead_count = [&] { return count("SELECT COUNT(*) FROM dead_letter"); };
  ASSERT_EQ(dead_count(), 3);

  clock_->advance(59'999);
  a->run_pass();
  b->run_pass();
  EXPECT_EQ(dead_count(), 3) << "before the delay";

  clock_->advance(1);
  b.stores->hook_op = "dlq_auto_retry_candidates";
  b.stores->hook = [&] { a->dlq_auto_retry(); };
  b->run_pass();
  EXPECT_EQ(dead_count(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE task_name = 'boom'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 1);
  int retried = 0;
  for (const log::Record& rec : logged(kMaintenanceTarget)) {
    if (rec.message.rfind("dlq auto-retry: ", 0) == 0 &&
        rec.message.find(" (attempt 1/1)") != std::string::npos) {
      ++retried;
      EXPECT_EQ(rec.level, log::Level::kInfo);
    }
    EXPECT_EQ(rec.message.rfind("dlq auto-retry failed", 0), std::string::npos)
        << "the worker that lost the entry is not an error: " << rec.message;
  }
  EXPECT_EQ(retried, 1);
  EXPECT_EQ(count_logged(kMaintenanceTarget, log::Level::kInfo,
                         "dlq auto-retry: retried 1 entries"),
            1);
}

// Every storage error of a duty is logged with its text; the rest of the
// pass still runs.
TEST_F(MaintenanceTest, FailingDutyIsLoggedAndThePassGoesOn) {
  struct Case {
    const char* op;
    log::Level level;
    const char* target;
    const char* prefix;
  };
  const Case cases[] = {
      {"expire_pending_jobs", log::Level::kWarn, kMaintenanceTarget, "expire_pending_jobs error: "},
      {"reap_expired_locks", log::Level::kWarn, kMaintenanceTarget, "reap_expired_locks error: "},
      {"purge_execution_claims", log::Level::kWarn, kMaintenanceTarget,
       "purge_execution_claims error: "},
      {"list_timed_out_jobs", log::Level::kError, kSchedulerTarget, "reap error: "},
      {"list_live_workers", log::Level::kWarn, kMaintenanceTarget, "recover_orphaned_jobs error: "},
      {"recover_orphaned_jobs", log::Level::kWarn, kMaintenanceTarget,
       "recover_orphaned_jobs error: "},
      {"due_periodic_tasks", log::Level::kError, kSchedulerTarget, "periodic check error: "},
      {"dlq_auto_retry_candidates", log::Level::kError, kSchedulerTarget, "dlq auto-retry error: "},
  };
  SchedulerConfig every_pass;
  every_pass.reap_interval = every_pass.periodic_interval = every_pass.cleanup_interval = 1;
  every_pass.dlq_retry_interval = 1;
  every_pass.dlq_auto_retry_delay_ms = 0;
  register_worker("w1");
  const std::string injected = MaintenanceStores::injected_error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    mark_logs();
    PeriodicEntry entry;
    entry.name = std::string("p-") + c.op;
    entry.task_name = "tick";
    entry.cron_expr = "* * * * * *";
    entry.queue = "default";
    entry.next_run = clock_->now_ms();
    ok_or_die(db().register_periodic(entry));
    auto& w = worker(std::string("w-") + c.op, every_pass);
    w.stores->fail_op = c.op;
    int cleanups = 0;
    w->set_cleanup([&] { ++cleanups; });
    const bool periodic_fails = std::string(c.op) == "due_periodic_tasks";
    EXPECT_EQ(w->run_pass(), !periodic_fails);
    EXPECT_EQ(count_logged(c.target, c.level, c.prefix + injected), 1);
    for (const char* op : {"expire_pending_jobs", "reap_expired_locks", "purge_execution_claims",
                           "list_timed_out_jobs", "due_periodic_tasks", "dlq_auto_retry_candidates"}) {
      EXPECT_EQ(w.stores->calls(op), 1) << op;
    }
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE unique_key LIKE 'periodic:" + entry.name +
                    ":%'"),
              periodic_fails ? 0 : 1);
    ok_or_die(db().delete_periodic(entry.name));
    clock_->advance(1000);
  }
}

// An exception escaping a duty (here the cleanup callback) ends that duty
// only; the auto-retry after it still runs.
TEST_F(MaintenanceTest, ExceptionInADutyEndsOnlyThatDuty) {
  SchedulerConfig config;
  config.cleanup_interval = 1;
  config.dlq_retry_interval = 1;
  config.dlq_auto_retry_delay_ms = 0;
  auto& w = worker("w1", config);
  w->set_cleanup([] { throw std::runtime_error("cleanup broke"); });
  EXPECT_FALSE(w->run_pass());
  EXPECT_EQ(w.stores->calls("dlq_auto_retry_candidates"), 1);
  EXPECT_EQ(count_logged(kMaintenanceTarget, log::Level::kError,
                         "cleanup duty ended by an exception: cleanup broke"),
            1);
}

// A database file deleted under the worker is said once, at error level,
// on the reap passes; not again while it stays gone, again once after it
// came back and went again, and once more when another file takes its
// place.
TEST_F(MaintenanceTest, ADeletedDatabaseFileIsSaidOncePerChange) {
  SchedulerConfig config;
  config.reap_interval = 2;
  auto& w = worker("w1", config);
  Maintenance maintenance(
      *w.scheduler, MaintenanceStorage::of(*store_),
      [](const Job&, const std::string&, bool) { return ok_status(); }, clock_);
  auto errors_naming_the_file = [&] {
    int n = 0;
    for (const log::Record& r : logged(kMaintenanceTarget)) {
      if (r.level == log::Level::kError &&
          r.message.starts_with("the database file " + path_ + " was ")) {
        ++n;
      }
    }
    return n;
  };
  auto passes = [&](int n) {
    for (int i = 0; i < n; ++i) maintenance.run_pass();
  };
  passes(4);
  EXPECT_EQ(errors_naming_the_file(), 0);

  const std::string kept = path_ + ".kept";
  ASSERT_EQ(::link(path_.c_str(), kept.c_str()), 0);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  passes(1);  // not a reap pass: unchecked
  EXPECT_EQ(errors_naming_the_file(), 0);
  passes(9);
  EXPECT_EQ(errors_naming_the_file(), 1);

  ASSERT_EQ(::link(kept.c_str(), path_.c_str()), 0);
  passes(4);
  EXPECT_EQ(errors_naming_the_file(), 1);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  passes(4);
  EXPECT_EQ(errors_naming_the_file(), 2);

  std::ofstream(path_) << "another file";
  passes(4);
  EXPECT_EQ(errors_naming_the_file(), 3);
  EXPECT_EQ(count_logged(kMaintenanceTarget, log::Level::kError,
                         "the database file " + path_ +
                             " was replaced by another file while this "
                             "process had it open: the process goes on with "
                             "the file it opened, and jobs enqueued at that "
                             "path now never reach it; restart the worker"),
            1);
}

}  // namespace
}  // namespace tovrin::scheduler
