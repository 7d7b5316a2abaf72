// SPDX-License-Identifier: Apache-2.0
// The poller against SQLite with a fake pool: dispatch order, pause and
// resume, the queue rate limit on a manual clock (defer and drop), the
// concurrency limits, and the put-back of every job that is not sent.
#include <gtest/gtest.h>

#include <map>

#include "tests/cpp/scheduler_fixture.h"

namespace tovrin::testing_util {
namespace {

using scheduler::ClaimAhead;
using scheduler::kClaimAheadHorizonMs;
using scheduler::Lane;
using scheduler::QueueConfig;
using scheduler::SchedulerConfig;
using scheduler::TaskConfig;

sync::Channel<Job> channel(std::size_t capacity = 1024) {
  return ok_or_die(sync::bounded_channel<Job>(capacity));
}

std::vector<std::string> drain(sync::Receiver<Job>& rx) {
  std::vector<Job> got;
  std::vector<std::string> ids;
  while (rx.try_recv_many(got, 1024) == sync::RecvStatus::kReceived) {
    for (Job& j : got) ids.push_back(j.id);
    got.clear();
  }
  return ids;
}

class SchedulerPollerTest
    : public SchedulerTest,
      public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(SchedulerPollerTest, DispatchesByPriorityThenDueTime) {
  const Job low_early = put(request("default", "t", 0, kStart - 900));
  const Job high_late = put(request("default", "t", 5, kStart - 100));
  const Job high_early = put(request("default", "t", 5, kStart - 300));
  const Job mid = put(request("default", "t", 1, kStart - 50));
  put(request("default", "t", 9, kStart + 10));  // not due yet
  SchedulerConfig config;
  config.batch_size = GetParam();
  auto s = make(config);
  auto ch = channel();
  while (s->poll_once(ch.sender)) {
  }
  EXPECT_EQ(drain(ch.receiver),
            (std::vector<std::string>{high_early.id, high_late.id, mid.id,
                                      low_early.id}));
  for (const Job& j : {low_early, high_late, high_early, mid}) {
    EXPECT_EQ(status_of(j.id), "1");
    EXPECT_TRUE(has_claim(j.id));
    EXPECT_TRUE(s->lease_of(j.id).has_value());
  }
  EXPECT_EQ(s->in_flight().in_flight(), 4u);
  EXPECT_EQ(s->claim_owner(), "scheduler-w1");
}

TEST_P(SchedulerPollerTest, PausedQueueWaitsUntilResumedWithinOneRefresh) {
  const Job job = put(request());
  SchedulerConfig config;
  config.batch_size = GetParam();
  auto s = make(config);
  auto ch = channel();
  ok_or_die(db().pause_queue("default"));
  monotonic_->advance(1001);
  EXPECT_FALSE(s->poll_once(ch.sender));
  EXPECT_EQ(status_of(job.id), "0");
  ok_or_die(db().resume_queue("default"));
  EXPECT_FALSE(s->poll_once(ch.sender));  // the cached set holds for 1 s
  monotonic_->advance(1001);
  EXPECT_TRUE(s->poll_once(ch.sender));
  EXPECT_EQ(drain(ch.receiver), std::vector<std::string>{job.id});
}

TEST_P(SchedulerPollerTest, QueueRateLimitLetsThroughNPerSecond) {
  put_many(40, request());
  SchedulerConfig config;
  config.batch_size = GetParam();
  auto s = make(config);
  s->set_queue_config("default", QueueConfig{RateSpec::parse("5/s"), {}});
  auto ch = channel();
  for (int second = 0; second < 4; ++second) {
    for (int i = 0; i < 40; ++i) s->poll_once(ch.sender);
    EXPECT_EQ(drain(ch.receiver).size(), 5u) << "second " << second;
    // Deferred jobs wait 1000 ms (the scripted jitter draws 0).
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"),
              5 * (second + 1));
    clock_->advance(1000);
  }
}

TEST_P(SchedulerPollerTest, QueueRateLimitDropsWithTheShedTextWhenAsked) {
  const std::vector<Job> jobs = put_many(3, request("q", "send_email"));
  SchedulerConfig config;
  config.batch_size = GetParam();
  auto s = make(config, {"q"});
  s->set_queue_config("q", QueueConfig{RateSpec::parse("2/s"), {}});
  TaskConfig task;
  task.on_excess_drop = true;
  ok_or_die(s->register_task("send_email", task));
  auto ch = channel();
  for (int i = 0; i < 3; ++i) s->poll_once(ch.sender);
  EXPECT_EQ(drain(ch.receiver).size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 1);
  EXPECT_EQ(scalar("SELECT error FROM dead_letter"),
            "rate_limit: queue 'q' is over its dispatch rate limit, and its "
            "on_excess is drop");
  EXPECT_NE(scalar("SELECT metadata FROM dead_letter")
                .find("\"shed\":\"rate_limit\""),
            std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 2);
}

TEST_P(SchedulerPollerTest, ConcurrencyLimitsHoldUnderLoad) {
  // Task "a": at most 2 in flight; task "b": at most 3 running in storage;
  // queue "default": at most 4 running. The pool finishes one job of each
  // task per round while the scheduler keeps polling.
  put_many(30, request("default", "a"));
  put_many(30, request("default", "b"));
  SchedulerConfig config;
  config.batch_size = GetParam();
  auto s = make(config);
  TaskConfig a;
  a.max_in_flight_per_task = 2;
  TaskConfig b;
  b.max_concurrent = 3;
  ok_or_die(s->register_task("a", a));
  ok_or_die(s->register_task("b", b));
  s->set_queue_config("default", QueueConfig{std::nullopt, 4});
  auto ch = channel();
  std::map<std::string, std::vector<std::string>> running;
  int finished = 0;
  for (int round = 0; round < 200 && finished < 60; ++round) {
    for (int i = 0; i < 5; ++i) s->poll_once(ch.sender);
    std::vector<Job> got;
    (void)ch.receiver.try_recv_many(got, 1024);
    for (Job& j : got) running[j.task_name].push_back(j.id);
    EXPECT_LE(running["a"].size(), 2u);
    EXPECT_LE(running["b"].size(), 3u);
    EXPECT_LE(running["a"].size() + running["b"].size(), 4u);
    EXPECT_LE(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 4);
    for (auto& [task, ids] : running) {
      if (ids.empty()) continue;
      const std::string id = ids.front();
      ids.erase(ids.begin());
      ASSERT_TRUE(s->track_result(id).has_value());
      ok_or_die(db().complete_job(id, std::nullopt, std::nullopt));
      ++finished;
    }
    clock_->advance(1000);  // put-back delays are at most 750 ms here
  }
  EXPECT_EQ(finished, 60);
}

TEST_P(SchedulerPollerTest, FullOrClosedChannelPutsJobsBack) {
  const std::vector<Job> jobs = put_many(3, request());
  SchedulerConfig config;
  config.batch_size = GetParam();
  auto s = make(config);
  auto ch = channel(2);
  Job blocker;
  blocker.id = "blocker";
  ASSERT_TRUE(ch.sender.try_send(blocker).ok());
  while (s->poll_once(ch.sender)) {
  }
  EXPECT_EQ(s->in_flight().in_flight(), 1u);
  ch.receiver.close();
  EXPECT_FALSE(s->poll_once(ch.sender));
  EXPECT_EQ(s->in_flight().in_flight(), 1u);
  int pending = 0;
  for (const Job& j : jobs) {
    if (status_of(j.id) == "0") {
      ++pending;
      EXPECT_FALSE(has_claim(j.id));
      EXPECT_FALSE(s->lease_of(j.id).has_value());
    }
  }
  EXPECT_EQ(pending, 2);
}

TEST_P(SchedulerPollerTest, StaleClaimRowIsClearedAndTheJobPutBack) {
  const Job job = put(request());
  ASSERT_TRUE(ok_or_die(db().claim_execution(job.id, "scheduler-gone")));
  SchedulerConfig config;
  config.batch_size = GetParam();
  auto s = make(config);
  auto ch = channel();
  EXPECT_FALSE(s->poll_once(ch.sender));
  EXPECT_EQ(status_of(job.id), "0");
  EXPECT_EQ(due_of(job.id), kStart + 250);
  EXPECT_FALSE(has_claim(job.id));
  clock_->advance(250);
  EXPECT_TRUE(s->poll_once(ch.sender));
  EXPECT_EQ(drain(ch.receiver), std::vector<std::string>{job.id});
}

TEST_P(SchedulerPollerTest, GlobalCapacityBoundsTheDequeue) {
  put_many(5, request());
  SchedulerConfig config;
  config.batch_size = GetParam();
  config.max_in_flight = 2;
  auto s = make(config);
  auto ch = channel();
  while (s->poll_once(ch.sender)) {
  }
  EXPECT_EQ(drain(ch.receiver).size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 2);
  EXPECT_EQ(s->claimable(), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(s->is_idle());
}

// Jobs claimed ahead of the slots wait unstarted, so a worker claims
// ahead only what its slots get through within the horizon: none before
// its first outcome, up to the claim batch for quick attempts, none for
// attempts that outlast the horizon.
TEST_P(SchedulerPollerTest, ClaimsAheadOnlyWhatItsSlotsGetThroughSoon) {
  put_many(12, request());
  SchedulerConfig config;
  config.batch_size = GetParam();
  config.max_in_flight = 2;
  config.claim_ahead = 3;
  auto s = make(config);
  auto ch = channel();
  while (s->poll_once(ch.sender)) {
  }
  EXPECT_EQ(drain(ch.receiver).size(), 2u);
  EXPECT_EQ(s->claimable(), std::optional<std::uint64_t>(0));

  s->claim_ahead().note(1'000'000);  // 1 ms attempts
  EXPECT_EQ(s->claimable(), std::optional<std::uint64_t>(3));
  while (s->poll_once(ch.sender)) {
  }
  EXPECT_EQ(drain(ch.receiver).size(), 3u);

  for (int i = 0; i < 200; ++i) {
    s->claim_ahead().note(kClaimAheadHorizonMs * 2'000'000);
  }
  EXPECT_EQ(s->claim_ahead().now(), 0u);
  EXPECT_EQ(s->claimable(), std::optional<std::uint64_t>(0));
}

// A slot that is down (a prefork child not yet ready) can start no job: a
// pass claims neither for it nor ahead of it, so a pool whose slots are all
// down claims nothing; as a slot comes up it claims for it.
TEST_P(SchedulerPollerTest, ClaimsOnlyForSlotsThatAreUp) {
  put_many(20, request());
  SchedulerConfig config;
  config.batch_size = GetParam();
  config.max_in_flight = 2;
  config.claim_ahead = 3;
  auto s = make(config);
  s->claim_ahead().down(0);
  s->claim_ahead().down(1);
  s->claim_ahead().note(1'000'000);  // 1 ms attempts: 3 ahead when up
  auto ch = channel();
  EXPECT_EQ(s->claimable(), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(s->poll_once(ch.sender));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 0);

  s->claim_ahead().up(1);
  EXPECT_EQ(s->claimable(), std::optional<std::uint64_t>(4));
  while (s->poll_once(ch.sender)) {
  }
  EXPECT_EQ(drain(ch.receiver).size(), 4u);
}

// With every slot busy, a batch claim waits until half of what was claimed
// ahead has started, then takes half at once; claims of one job at a time
// take each place as it frees.
TEST_P(SchedulerPollerTest, ABatchClaimAheadWaitsUntilHalfHasStarted) {
  put_many(30, request());
  SchedulerConfig config;
  config.batch_size = GetParam();
  config.max_in_flight = 2;
  config.claim_ahead = 8;
  auto s = make(config);
  s->claim_ahead().note(1'000'000);  // 1 ms attempts: 8 ahead
  auto ch = channel();
  while (s->poll_once(ch.sender)) {
  }
  std::vector<std::string> sent = drain(ch.receiver);
  ASSERT_EQ(sent.size(), 10u);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(s->track_result(sent[i]));
  while (s->poll_once(ch.sender)) {
  }
  const bool batch = GetParam() > 1;
  EXPECT_EQ(drain(ch.receiver).size(), batch ? 0u : 3u);
  if (!batch) return;
  ASSERT_TRUE(s->track_result(sent[3]));
  while (s->poll_once(ch.sender)) {
  }
  EXPECT_EQ(drain(ch.receiver).size(), 4u);
}

TEST(ClaimAheadTest, CoversTheHorizonOfEverySlotUpToTheCap) {
  ClaimAhead ahead(100, 4);
  EXPECT_EQ(ahead.now(), 0u);
  ahead.note(0);  // a made-up failure ran nothing
  EXPECT_EQ(ahead.now(), 0u);
  ahead.note(kClaimAheadHorizonMs * 1'000'000 / 5);  // 5 an horizon a slot
  EXPECT_EQ(ahead.now(), 20u);
  ClaimAhead quick(100, 4);
  quick.note(1000);
  EXPECT_EQ(quick.now(), 100u);
  ClaimAhead none(0, 4);
  none.note(1000);
  EXPECT_EQ(none.now(), 0u);
}

// After quick attempts, a slot whose attempt runs past the mean counts by
// that attempt's age: slots that turned slow claim nothing ahead before
// their attempts end. running() counts the slots between start and end.
TEST(ClaimAheadTest, AnAttemptRunningPastTheMeanCountsByItsAge) {
  ClaimAhead ahead(100, 2);
  ahead.note(1'000'000);  // 1 ms attempts: 20 an horizon a slot
  const std::int64_t t = 1'000'000'000;
  EXPECT_EQ(ahead.at(t), 40u);
  EXPECT_EQ(ahead.running(), 0u);
  ahead.started(0, t);
  EXPECT_EQ(ahead.at(t + 500'000), 40u);    // younger than the mean
  EXPECT_EQ(ahead.at(t + 5'000'000), 24u);  // 4 + 20
  ahead.started(1, 0);  // at the clock's epoch: running all the same
  EXPECT_EQ(ahead.running(), 2u);
  ahead.started(1, t);
  EXPECT_EQ(ahead.at(t + kClaimAheadHorizonMs * 1'000'000 + 1), 0u);
  ahead.ended(0);
  EXPECT_EQ(ahead.running(), 1u);
  EXPECT_EQ(ahead.at(t + kClaimAheadHorizonMs * 1'000'000 + 1), 20u);
  ahead.started(2, t);  // no such slot
  EXPECT_EQ(ahead.running(), 1u);
  EXPECT_EQ(ahead.at(t + kClaimAheadHorizonMs * 1'000'000 + 1), 20u);
}

// Each kind of slot has its own estimate, from its own attempts: async
// slots that sit on slow coroutines claim none ahead while the idle thread
// claims ahead as its quick attempts say. The whole worker's estimate adds
// the async slots' once coroutines count. start_coroutine takes a free
// slot each; ended() frees it; running() counts both kinds.
TEST(ClaimAheadTest, EachKindOfSlotHasItsOwnEstimate) {
  ClaimAhead ahead(100, 1, 2);
  ahead.note(5'000'000);  // threads: 5 ms attempts, 4 an horizon a slot
  const std::int64_t t = 1'000'000'000;
  const std::int64_t later = t + kClaimAheadHorizonMs * 1'000'000 + 1;
  EXPECT_EQ(ahead.at(Lane::kThreads, later), 4u);
  EXPECT_EQ(ahead.at(Lane::kCoroutines, later), 0u);  // no outcome of theirs
  ahead.note(kClaimAheadHorizonMs * 100'000, Lane::kCoroutines);  // 10 a slot
  EXPECT_EQ(ahead.at(Lane::kCoroutines, later), 20u);
  EXPECT_EQ(ahead.at(Lane::kThreads, later), 4u);
  const std::size_t a = ahead.start_coroutine(t);
  const std::size_t b = ahead.start_coroutine(t);
  EXPECT_NE(a, b);
  EXPECT_EQ(ahead.start_coroutine(t), ClaimAhead::kNoSlot);  // both taken
  EXPECT_EQ(ahead.running(), 2u);
  EXPECT_EQ(ahead.at(Lane::kCoroutines, later), 0u);  // both slow now
  EXPECT_EQ(ahead.at(Lane::kThreads, later), 4u);     // the thread claims on
  EXPECT_EQ(ahead.at(later), 4u);  // not counted yet: the thread's alone
  ahead.count_coroutines();
  ahead.ended(a);
  EXPECT_EQ(ahead.running(), 1u);
  EXPECT_EQ(ahead.at(Lane::kCoroutines, later), 10u);
  EXPECT_EQ(ahead.at(later), 14u);
  ahead.started(0, t);
  EXPECT_EQ(ahead.at(Lane::kThreads, later), 0u);  // the thread's turn
  EXPECT_EQ(ahead.at(Lane::kCoroutines, later), 10u);
  EXPECT_EQ(ahead.start_coroutine(t), a);
  ahead.started(1, t);  // the first async slot is no thread's
  EXPECT_EQ(ahead.running(), 3u);
}

// A down slot counts neither among the idle slots nor in the estimate;
// its coming up, and only that, wakes the tick loop's Notify.
TEST(ClaimAheadTest, ADownSlotCountsNeitherIdleNorAhead) {
  ClaimAhead ahead(100, 3);
  sync::Notify wake;
  ahead.set_wake(&wake);
  ahead.note(kClaimAheadHorizonMs * 1'000'000 / 5);  // 5 an horizon a slot
  ahead.down(1);
  ahead.down(1);
  ahead.down(7);  // no such slot
  EXPECT_EQ(ahead.down_count(), 1u);
  EXPECT_EQ(ahead.idle(Lane::kThreads), 2u);
  EXPECT_EQ(ahead.now(), 10u);
  ahead.up(0);  // was not down
  EXPECT_FALSE(wake.try_wait());
  ahead.up(1);
  EXPECT_TRUE(wake.try_wait());
  EXPECT_EQ(ahead.down_count(), 0u);
  EXPECT_EQ(ahead.now(), 15u);
}

// A pool of 2 threads and 3 async slots, a claim-ahead of 1 a kind: each
// lane claims its free slots and its claim-ahead of its own tasks, so the
// jobs waiting for a slot of their kind never exceed one batch a kind.
// Without coroutine tasks every job is a thread's and the async slots are
// not claimed for.
TEST_P(SchedulerPollerTest, EachKindOfSlotClaimsItsOwnTasks) {
  put_many(10, request("default", "task"));
  put_many(10, request("default", "coro"));
  SchedulerConfig config;
  config.batch_size = GetParam();
  config.max_in_flight = 5;
  config.claim_ahead = 1;
  config.pool_slots = SchedulerConfig::PoolSlots{2, 3};
  auto s = make(config);
  s->note_coroutine_task("coro");
  s->note_thread_task();
  s->claim_ahead().note(1'000'000);
  s->claim_ahead().note(1'000'000, Lane::kCoroutines);
  auto ch = channel();
  while (s->poll_once(ch.sender)) {
  }
  std::map<std::string, int> sent;
  std::vector<Job> got;
  while (ch.receiver.try_recv_many(got, 64) == sync::RecvStatus::kReceived) {
    for (const Job& j : got) ++sent[j.task_name];
    got.clear();
  }
  EXPECT_EQ(sent, (std::map<std::string, int>{{"coro", 4}, {"task", 3}}));
  EXPECT_EQ(s->claimable(Lane::kThreads), std::optional<std::uint64_t>(0));
  EXPECT_EQ(s->claimable(Lane::kCoroutines), std::optional<std::uint64_t>(0));

  put_many(10, request("default", "task"));
  config.max_in_flight = 2;
  config.pool_slots = SchedulerConfig::PoolSlots{2, 0};
  auto plain = make(config);
  plain->claim_ahead().note(1'000'000);
  auto ch2 = channel();
  while (plain->poll_once(ch2.sender)) {
  }
  EXPECT_EQ(drain(ch2.receiver).size(), 3u);
}

// Async slots that all sit on slow coroutines stop the claims for them
// only: the idle thread still claims the plain tasks' jobs, however many
// coroutine jobs wait ahead of them, and none of those.
TEST_P(SchedulerPollerTest, BusyAsyncSlotsLeaveTheThreadsClaiming) {
  put_many(10, request("default", "coro"));
  put_many(10, request("default", "task"));
  SchedulerConfig config;
  config.batch_size = GetParam();
  config.max_in_flight = 3;
  config.claim_ahead = 8;
  config.pool_slots = SchedulerConfig::PoolSlots{1, 2};
  auto s = make(config);
  s->note_coroutine_task("coro");
  s->note_thread_task();
  s->claim_ahead().note(1'000'000, Lane::kCoroutines);  // 1 ms attempts
  auto ch = channel();
  // Two coroutines start and run on past the horizon; the jobs claimed
  // ahead of them go back.
  const std::int64_t long_ago =
      scheduler::steady_now_ns() - 2 * kClaimAheadHorizonMs * 1'000'000;
  s->claim_ahead().start_coroutine(long_ago);
  s->claim_ahead().start_coroutine(long_ago);
  while (s->poll_once(ch.sender)) {
  }
  std::vector<Job> got;
  std::vector<std::string> coros;
  std::vector<std::string> tasks;
  while (ch.receiver.try_recv_many(got, 64) == sync::RecvStatus::kReceived) {
    for (const Job& j : got)
      (j.task_name == "coro" ? coros : tasks).push_back(j.id);
    got.clear();
  }
  ASSERT_EQ(coros.size(), 2u);  // their slots, nothing ahead of slow ones
  ASSERT_EQ(tasks.size(), 1u);  // the thread's (no outcome of its own yet)
  EXPECT_EQ(s->claimable(Lane::kCoroutines), std::optional<std::uint64_t>(0));
  // The thread's job ends: the thread claims the next, while the async
  // slots stay busy and coroutine jobs stay Pending ahead of it.
  ASSERT_TRUE(s->track_result(tasks[0]));
  EXPECT_EQ(s->claimable(Lane::kThreads), std::optional<std::uint64_t>(1));
  EXPECT_TRUE(s->poll_once(ch.sender));
  const std::vector<std::string> next = drain(ch.receiver);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(ok_or_die(db().get_job(next[0], std::nullopt))->task_name, "task");
  EXPECT_EQ(ok_or_die(db().count_pending_by_queue("default")), 10 - 2 + 10 - 2);
}

// A worker of coroutine tasks alone has no lanes: one claim for every
// task, as many jobs as either kind of slot could start, and once its async
// slots all sit on attempts that outlast the horizon it claims none ahead,
// however idle its task thread (no backlog read for a thread lane).
TEST_P(SchedulerPollerTest, CoroutineTasksAloneClaimAsOneLane) {
  put_many(10, request());
  SchedulerConfig config;
  config.batch_size = GetParam();
  config.max_in_flight = 3;
  config.claim_ahead = 8;
  config.pool_slots = SchedulerConfig::PoolSlots{1, 2};
  auto s = make(config);
  s->note_coroutine_task("task");
  s->claim_ahead().note(1'000'000, Lane::kCoroutines);  // 1 ms attempts
  auto ch = channel();
  while (s->poll_once(ch.sender)) {
  }
  const std::vector<std::string> sent = drain(ch.receiver);
  ASSERT_GT(sent.size(), 2u);  // some ahead while the attempts were quick
  // Both async slots start an attempt that runs on past the horizon; the
  // jobs claimed ahead go back.
  const std::int64_t long_ago =
      scheduler::steady_now_ns() - 2 * kClaimAheadHorizonMs * 1'000'000;
  s->claim_ahead().start_coroutine(long_ago);
  s->claim_ahead().start_coroutine(long_ago);
  for (std::size_t i = 2; i < sent.size(); ++i) {
    ASSERT_TRUE(s->track_result(sent[i]));
  }
  EXPECT_EQ(s->claim_ahead().now(Lane::kCoroutines), 0u);
  EXPECT_EQ(s->claimable(), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(s->poll_once(ch.sender));
  // A plain task met now makes the thread a lane of its own: it claims.
  s->note_thread_task();
  EXPECT_EQ(s->claimable(Lane::kThreads), std::optional<std::uint64_t>(1));
}

// A lane whose own claim found nothing is not asked for again until the
// idle interval has passed: each such claim reads past the other lane's
// Pending jobs.
TEST_P(SchedulerPollerTest, ALaneThatFoundNothingWaitsAnIdleInterval) {
  put_many(5, request("default", "task"));
  SchedulerConfig config;
  config.batch_size = GetParam();
  config.max_in_flight = 4;
  config.pool_slots = SchedulerConfig::PoolSlots{2, 2};
  auto s = make(config);
  s->note_coroutine_task("coro");
  s->note_thread_task();
  auto ch = channel();
  while (s->poll_once(ch.sender)) {
  }
  EXPECT_EQ(drain(ch.receiver).size(), 2u);  // the threads'; no coroutine job
  const Job coro = put(request("default", "coro"));
  EXPECT_FALSE(s->poll_once(ch.sender));
  EXPECT_EQ(status_of(coro.id), "0");
  monotonic_->advance(scheduler::kMaxIdlePollInterval.count());
  EXPECT_TRUE(s->poll_once(ch.sender));
  EXPECT_EQ(drain(ch.receiver), std::vector<std::string>{coro.id});
}

TEST_P(SchedulerPollerTest, AFailedPausedRefreshKeepsTheLastKnownSet) {
  const Job job = put(request());
  auto faulty = std::make_shared<FaultyStores>(*store_);
  SchedulerConfig config;
  config.batch_size = GetParam();
  auto s = make(config, {"default", "other"}, {faulty, faulty, faulty});
  auto ch = channel();
  ok_or_die(db().pause_queue("default"));
  monotonic_->advance(1001);
  EXPECT_EQ(s->paused_queues(), std::vector<std::string>{"other"});
  faulty->always_fail = "list_paused_queues";
  monotonic_->advance(1001);
  EXPECT_EQ(s->paused_queues(), std::vector<std::string>{"other"});
  EXPECT_FALSE(s->poll_once(ch.sender));
  EXPECT_EQ(status_of(job.id), "0");
}

TEST(SchedulerConfigTest, ZeroTickPeriodRunsAtTheMinimumAndBatchAtLeastOne) {
  SchedulerConfig config;
  config.poll_interval = std::chrono::milliseconds(0);
  config.batch_size = 0;
  const SchedulerConfig n = scheduler::normalized(config);
  EXPECT_EQ(n.poll_interval, scheduler::kMinPollInterval);
  EXPECT_EQ(n.batch_size, 1u);
}

INSTANTIATE_TEST_SUITE_P(SchedulerBatchSizes, SchedulerPollerTest,
                         ::testing::Values(1u, 32u));

}  // namespace
}  // namespace tovrin::testing_util
