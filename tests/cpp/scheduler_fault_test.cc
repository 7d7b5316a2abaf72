// SPDX-License-Identifier: Apache-2.0
// Storage faults at every step of a pass: the N-th storage call of the pass
// fails once, for N = 1, 2, ... until a pass hits no fault. After each pass
// every job is either dispatched (Running, with a claim and an in-flight
// record), Pending again without a claim, or in the dead letters; none is
// left Running outside the in-flight table.
#include <gtest/gtest.h>

#include <set>

#include "tests/cpp/scheduler_fixture.h"

namespace tovrin::testing_util {
namespace {

struct Shape {
  const char* name;
  std::uint64_t batch_size;
  bool limits;  // rate limit with drop, concurrency limits, breaker, CoDel
};

class SchedulerFaultTest : public SchedulerTest,
                           public ::testing::WithParamInterface<Shape> {
 protected:
  // One fresh store per run, so every run starts from the same state.
  void fresh_store() {
    store_.reset();
    path_ = dir_.file("queue" + std::to_string(++runs_) + ".db");
    storage::OpenOptions options;
    options.db_path = path_;
    options.clock = clock_;
    store_.emplace(ok_or_die(storage::Storage::open(options)));
  }
  int runs_ = 0;
};

TEST_P(SchedulerFaultTest, NoJobIsLeftRunningOutsideTheInFlightTable) {
  const Shape shape = GetParam();
  for (int fail_at = 1; fail_at < 400; ++fail_at) {
    fresh_store();
    std::vector<Job> jobs = put_many(6, request("default", "a", 0, kStart - 700));
    for (Job& j : put_many(6, request("default", "b", 0, kStart - 10))) {
      jobs.push_back(j);
    }
    auto faulty = std::make_shared<FaultyStores>(*store_);
    scheduler::SchedulerStorage stores{faulty, faulty, faulty};
    scheduler::SchedulerConfig config;
    config.batch_size = shape.batch_size;
    auto s = make(config, {"default"}, stores);
    if (shape.limits) {
      scheduler::TaskConfig a;
      a.rate_limit = RateSpec::parse("2/s");
      a.on_excess_drop = true;
      a.max_in_flight_per_task = 1;
      scheduler::TaskConfig b;
      b.max_concurrent = 3;
      b.circuit_breaker = scheduler::BreakerSettings{};
      ok_or_die(s->register_task("a", a));
      ok_or_die(s->register_task("b", b));
      s->set_queue_config("default", {RateSpec::parse("100/s"), 10});
      ok_or_die(s->set_codel_settings("default", {500, 1}));
      // Arm CoDel so that the pass under test sheds.
      std::vector<Job> none;
      ok_or_die(s->codel_check(none, kStart));
    }
    auto ch = ok_or_die(sync::bounded_channel<Job>(5));
    monotonic_->set(1001 * fail_at);  // every pass refreshes the paused set
    faulty->calls = 0;
    faulty->fail_at = fail_at;
    for (int pass = 0; pass < 3; ++pass) s->poll_once(ch.sender);
    std::set<std::string> sent;
    std::vector<Job> got;
    (void)ch.receiver.try_recv_many(got, 100);
    for (const Job& j : got) sent.insert(j.id);
    for (const Job& j : jobs) {
      const std::string st = status_of(j.id);
      SCOPED_TRACE(std::string(shape.name) + " fail_at " +
                   std::to_string(fail_at) + " job " + j.task_name);
      if (st == "1") {
        EXPECT_TRUE(has_claim(j.id));
        EXPECT_TRUE(s->in_flight().find(j.id).has_value());
        EXPECT_TRUE(sent.count(j.id));
      } else if (st == "0") {
        EXPECT_FALSE(s->in_flight().find(j.id).has_value());
        EXPECT_FALSE(sent.count(j.id));
      } else {
        EXPECT_EQ(st, "archived:4");  // dead-lettered by CoDel or a rate drop
      }
    }
    EXPECT_EQ(sent.size(), s->in_flight().in_flight());
    if (!faulty->hit) break;
    ASSERT_LT(fail_at, 399) << "the fault never ran out";
  }
  // Every step of the passes was failed once: the plan reached past them.
  EXPECT_GE(runs_, shape.limits ? 15 : 6);
}

INSTANTIATE_TEST_SUITE_P(
    SchedulerShapes, SchedulerFaultTest,
    ::testing::Values(Shape{"single", 1, false}, Shape{"batch", 4, false},
                      Shape{"single_limits", 1, true},
                      Shape{"batch_limits", 4, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrin::testing_util
