// SPDX-License-Identifier: Apache-2.0
// Circuit-breaker sequences as tables: each step is an event at an instant
// and what the breaker must answer and be afterwards. The pure rules are
// checked step by step; one sequence also runs through storage.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/scheduler/circuit_breaker.h"
#include "tests/cpp/scheduler_fixture.h"

namespace tovrin::testing_util {
namespace {

using scheduler::breaker::allow;
using scheduler::breaker::record_failure;
using scheduler::breaker::record_success;

// Plays timed failures, successes and admission requests into the circuit breaker and compares its
// state after each event with a table. run() starts every sequence from a fresh row and passes the
// instant as an argument, so steps depend on their order while sequences stay independent. The
// store-backed tests go through a scheduler instead, with the row in SQLite and time set by the
// manual clock.
enum Event { kAllow, kFail, kOk };
constexpr int C = 0, O = 1, H = 2;

struct Step {
  Event event;
  // Seconds from the start of the sequence, not from the previous step; run() turns them into
  // milliseconds.
  std::int64_t at_s;
  int state_after;
  bool allowed = true;  // kAllow only
};

struct Sequence {
  const char* name;
  std::int32_t threshold;
  std::vector<Step> steps;
};

// A 60 s failure window, a 300 s cooldown, 5 probes and a 0.8 success rate. The instants in the
// tables are built around these numbers, so a change here shifts the expected states.
CircuitBreakerState fresh(std::int32_t threshold) {
  return ok_or_die(new_circuit_breaker_state("t", threshold, 60'000, 300'000,
                                             5, 0.8));
}

void run(const Sequence& seq) {
  CircuitBreakerState row = fresh(seq.threshold);
  for (std::size_t i = 0; i < seq.steps.size(); ++i) {
    const Step& step = seq.steps[i];
    const std::int64_t now = step.at_s * 1000;
    bool allowed = true;
    switch (step.event) {
      case kAllow:
        allow(row, now, &allowed);
        EXPECT_EQ(allowed, step.allowed) << seq.name << " step " << i;
        break;
      case kFail:
        record_failure(row, now);
        break;
      case kOk:
        record_success(row, now);
        break;
    }
    // Checked after admission requests too, because allow() itself moves the state: open to
    // half-open at 300 s, and back to open at 600 s when probes stay silent.
    EXPECT_EQ(row.state, step.state_after) << seq.name << " step " << i;
  }
}

TEST(SchedulerBreakerTest, Sequences) {
  // In the first row the gaps are 30 s and 31 s, both inside the 60 s window, so the third failure
  // opens although 61 s have passed since the first. The request that half-opens is admitted on
  // top of the 5 probes: one at 300 s, five at 301 s, and the seventh is refused. Two failures out
  // of 5 leave at best 3/5 = 0.6, so the second one reopens at once.
  const std::vector<Sequence> table = {
      {"window measured from the previous failure", 3,
       {{kFail, 0, C}, {kFail, 30, C}, {kFail, 61, O}}},
      {"a gap longer than the window restarts the count", 3,
       {{kFail, 0, C}, {kFail, 70, C}, {kFail, 80, C}, {kFail, 90, O}}},
      {"a success between failures resets the count", 3,
       {{kFail, 0, C}, {kFail, 1, C}, {kOk, 2, C}, {kFail, 3, C}, {kFail, 4, C},
        {kFail, 5, O}}},
      {"threshold 0 and 1 open on the first failure", 1, {{kFail, 0, O}}},
      {"threshold 0", 0, {{kFail, 0, O}}},
      {"refuses for the cooldown, then half-opens with 5 probes", 1,
       {{kFail, 0, O}, {kAllow, 299, O, false}, {kAllow, 300, H, true},
        {kAllow, 301, H, true}, {kAllow, 301, H, true}, {kAllow, 301, H, true},
        {kAllow, 301, H, true}, {kAllow, 301, H, true}, {kAllow, 302, H, false}}},
      {"probes that never report reopen after the cooldown", 1,
       {{kFail, 0, O}, {kAllow, 300, H}, {kAllow, 300, H}, {kAllow, 300, H},
        {kAllow, 300, H}, {kAllow, 300, H}, {kAllow, 300, H},
        {kAllow, 599, H, false}, {kAllow, 600, O, false}}},
      {"one failure then four successes closes", 1,
       {{kFail, 0, O}, {kAllow, 300, H}, {kFail, 301, H}, {kOk, 302, H},
        {kOk, 302, H}, {kOk, 302, H}, {kOk, 303, C}}},
      {"four successes then one failure closes too (4/5 = 0.8)", 1,
       {{kFail, 0, O}, {kAllow, 300, H}, {kOk, 301, H}, {kOk, 301, H},
        {kOk, 301, H}, {kOk, 301, H}, {kFail, 302, C}}},
      {"two failures make 0.8 unreachable and reopen", 1,
       {{kFail, 0, O}, {kAllow, 300, H}, {kFail, 301, H}, {kFail, 302, O},
        {kAllow, 303, O, false}}},
      {"three successes and two failures in any order reopen", 1,
       {{kFail, 0, O}, {kAllow, 300, H}, {kOk, 301, H}, {kOk, 301, H},
        {kOk, 301, H}, {kFail, 302, H}, {kFail, 302, O}}},
      {"a success while open closes", 1, {{kFail, 0, O}, {kOk, 1, C}}},
  };
  for (const Sequence& seq : table) run(seq);
}

TEST(SchedulerBreakerTest, ReopenKeepsTheFailureCountAndClearsProbes) {
  CircuitBreakerState row = fresh(1);
  record_failure(row, 0);
  bool allowed = false;
  // Exactly 300 s after the failure at 0, the first instant at which the row half-opens.
  allow(row, 300'000, &allowed);
  record_failure(row, 300'001);
  record_failure(row, 300'002);
  EXPECT_EQ(row.state, O);
  // One failure while closed plus two while half-open; reopening doesn't start the count again.
  EXPECT_EQ(row.failure_count, 3);
  // The instant of the reopening failure, not 0, so a new full cooldown runs from here.
  EXPECT_EQ(row.opened_at, 300'002);
  EXPECT_EQ(row.half_open_at, std::nullopt);
  EXPECT_EQ(row.half_open_probe_count + row.half_open_success_count +
                row.half_open_failure_count,
            0);
}

class SchedulerBreakerStoreTest : public SchedulerTest {};

TEST_F(SchedulerBreakerStoreTest, DeferredDispatchAndStoredRowRoundTrip) {
  auto s = make();
  scheduler::TaskConfig task;
  task.circuit_breaker = scheduler::BreakerSettings{60'000, 300'000, 0.8, 1, 1};
  ok_or_die(s->register_task("t", task));
  // A second registration with other settings keeps the stored row.
  task.circuit_breaker->threshold = 9;
  ok_or_die(s->register_task("t", task));
  EXPECT_EQ(ok_or_die(db().get_circuit_breaker("t"))->threshold, 1);

  ok_or_die(s->breakers().record_failure("t"));
  const Job job = put(request("default", "t"));
  auto ch = ok_or_die(sync::bounded_channel<Job>(8));
  EXPECT_FALSE(s->poll_once(ch.sender));
  EXPECT_EQ(status_of(job.id), "0");
  EXPECT_EQ(due_of(job.id), kStart + 5000);  // breaker deferral, jitter 0

  // Passes the cooldown and also the job's deferred due time of kStart + 5000, so one advance
  // serves both.
  clock_->advance(300'000);
  EXPECT_TRUE(s->poll_once(ch.sender));  // half-open admission
  EXPECT_EQ(breaker_state_from_code(
                ok_or_die(db().get_circuit_breaker("t"))->state),
            BreakerState::kHalfOpen);
  ok_or_die(s->breakers().record_success("t"));
  EXPECT_EQ(ok_or_die(db().get_circuit_breaker("t"))->state, C);
}

TEST_F(SchedulerBreakerStoreTest, SuccessRateOutsideZeroToOneIsRefused) {
  auto s = make();
  // NaN is neither below 0 nor above 1, so a check written as two such comparisons would let it
  // through.
  for (double rate : {-0.1, 1.5, std::nan("")}) {
    scheduler::TaskConfig task;
    task.circuit_breaker = scheduler::BreakerSettings{60'000, 1, rate, 1, 1};
    EXPECT_FALSE(s->register_task("t", task).ok()) << rate;
  }
  // A refused registration must leave no trace, neither a config in memory nor a breaker row in
  // storage.
  EXPECT_TRUE(s->task_configs().empty());
  EXPECT_FALSE(ok_or_die(db().get_circuit_breaker("t")).has_value());
}

}  // namespace
}  // namespace tovrin::testing_util
