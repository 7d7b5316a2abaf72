// SPDX-License-Identifier: Apache-2.0
// The periodic duty on every backend, each worker over its own handle on
// one store: two workers racing each other at every step, and
// registrations racing a firing or landing after a due time, enqueue one
// job per fire time.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler/cron.h"
#include "core/scheduler/maintenance.h"
#include "core/scheduler/periodic.h"
#include "core/scheduler/random_source.h"
#include "core/scheduler/scheduler.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::scheduler {
namespace {

class PeriodicBackendsTest : public testing_util::StorageTest {
 protected:
  // One worker process's scheduler and maintenance over a handle of its own.
  struct Worker {
    std::optional<storage::Storage> store;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<Maintenance> maintenance;
  };

  std::unique_ptr<Worker> worker(const std::string& id) {
    auto w = std::make_unique<Worker>();
    auto opened = storage::Storage::open(open_options());
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error().message();
      return nullptr;
    }
    w->store.emplace(std::move(opened).value());
    const SchedulerEnv env{open_options().clock,
                           std::make_shared<SteadyMillisClock>(),
                           default_random_source()};
    w->scheduler = std::make_unique<Scheduler>(
        SchedulerStorage::of(*w->store), std::vector<std::string>{"default"},
        SchedulerConfig{}, std::nullopt, id, env);
    w->maintenance = std::make_unique<Maintenance>(
        *w->scheduler, MaintenanceStorage::of(*w->store),
        [](const Job&, const std::string&, bool) { return ok_status(); },
        open_options().clock);
    return w;
  }

  // One periodic pass of `w` at `at`; each pending job is counted by its
  // unique key in `fired` and cancelled, so that a second job of its slot
  // could no longer hide behind the live one holding the slot's key.
  void check(Worker& w, std::int64_t at, std::map<std::string, int>& fired) {
    clock().set(at);
    w.maintenance->run_periodic();
    for (const Job& job : MUST(all_jobs())) {
      if (job.status != JobStatus::kPending) continue;
      ++fired[job.unique_key.value_or("(none)")];
      EXPECT_TRUE(MUST(db().cancel_job(job.id, std::nullopt)));
    }
  }

  // The entry `name` of `expr` as a process registers it at `read`, the
  // instant its clock read gave.
  static PeriodicEntry registration(const std::string& name,
                                    const std::string& expr,
                                    std::int64_t read) {
    PeriodicEntry e;
    e.name = name;
    e.task_name = "tick";
    e.cron_expr = expr;
    e.queue = "default";
    Result<std::int64_t> next = cron_next_run_utc(expr, read);
    EXPECT_TRUE(next.ok()) << expr;
    e.next_run = next.ok() ? *next : 0;
    return e;
  }
};

TEST_P(PeriodicBackendsTest, TwoSchedulersOverFiveFireTimesEnqueueFiveJobs) {
  constexpr std::int64_t kStart = 1'700'000'000'000;
  clock().set(kStart);
  PeriodicEntry e;
  e.name = "every-second";
  e.task_name = "tick";
  e.cron_expr = "* * * * * *";
  e.queue = "default";
  e.next_run = kStart + 1000;
  MUST(db().register_periodic(e));
  auto a = worker("a");
  auto b = worker("b");
  ASSERT_TRUE(a && b);

  std::map<std::string, int> fired;
  for (int step = 0; step <= 20; ++step) {  // five seconds in quarter seconds
    clock().set(kStart + 250 * step);
    std::thread ta([&] { a->maintenance->run_periodic(); });
    std::thread tb([&] { b->maintenance->run_periodic(); });
    ta.join();
    tb.join();
    // Each job seen is cancelled, so that a second job of its slot could
    // no longer hide behind the live one holding the slot's unique key.
    for (const Job& job : MUST(all_jobs())) {
      if (job.status != JobStatus::kPending) continue;
      ++fired[job.unique_key.value_or("(none)")];
      EXPECT_TRUE(MUST(db().cancel_job(job.id, std::nullopt)));
    }
  }
  std::map<std::string, int> want;
  for (int s = 1; s <= 5; ++s) {
    want[periodic_unique_key("every-second", kStart + 1000 * s)] = 1;
  }
  EXPECT_EQ(fired, want);
}

// Worker a fires a slot between a registration's clock read and its write
// (the write held back, as a slow registering connection would): the
// registration must not move the schedule back onto that slot, whose job
// has already finished and so no longer holds the slot's unique key. Also
// two registrations racing the same firing, and one that changes the
// expression to another with the same fire times.
TEST_P(PeriodicBackendsTest, ARegistrationRacingAFiringNeverFiresTheSlotAgain) {
  constexpr std::int64_t kStart = 1'700'000'000'000;
  struct Case {
    const char* what;
    std::vector<std::string> held;  // the expressions registered, in order
  };
  const Case cases[] = {
      {"one registration", {"* * * * * *"}},
      {"two registrations", {"* * * * * *", "* * * * * *"}},
      {"a changed expression", {"*/1 * * * * *"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock().set(kStart);
    PeriodicEntry e;
    e.name = c.what;
    e.task_name = "tick";
    e.cron_expr = "* * * * * *";
    e.queue = "default";
    e.next_run = MUST(cron_next_run_utc(e.cron_expr, kStart));
    MUST(db().register_periodic(e));
    auto a = worker("a");
    ASSERT_TRUE(a);

    // The held registrations read the clock now, before the firing.
    std::vector<PeriodicEntry> held;
    for (const std::string& expr : c.held) {
      PeriodicEntry r = e;
      r.cron_expr = expr;
      r.next_run = MUST(cron_next_run_utc(expr, kStart));
      held.push_back(r);
    }
    std::map<std::string, int> fired;
    auto run_and_finish = [&](std::int64_t at) {
      clock().set(at);
      a->maintenance->run_periodic();
      for (const Job& job : MUST(all_jobs())) {
        if (job.status != JobStatus::kPending) continue;
        ++fired[job.unique_key.value_or("(none)")];
        EXPECT_TRUE(MUST(db().cancel_job(job.id, std::nullopt)));
      }
    };
    run_and_finish(kStart + 1000);
    for (const PeriodicEntry& r : held) MUST(db().register_periodic(r));
    for (std::int64_t at = kStart + 1000; at <= kStart + 3000; at += 250) {
      run_and_finish(at);
    }
    std::map<std::string, int> want;
    for (int s = 1; s <= 3; ++s) {
      want[periodic_unique_key(e.name, kStart + 1000 * s)] = 1;
    }
    EXPECT_EQ(fired, want);
    MUST(db().delete_periodic(e.name));
  }
}

// Every process registers its schedules at start. One that registers an
// unchanged schedule 300 ms after a due time that no check has fired yet
// must leave that due time in place: the next check fires it, once, whether
// a worker ran across it or none did (a deploy's restart gap, the new
// worker starting after the registration).
TEST_P(PeriodicBackendsTest, ARegistrationKeepsADueTimeNotYetFired) {
  constexpr std::int64_t kStart = 1'700'000'000'000;
  const std::string expr = "*/30 * * * * *";
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "a live worker" : "across a restart");
    const std::string name = live ? "live" : "restart";
    const PeriodicEntry first = registration(name, expr, kStart);
    const std::int64_t due = first.next_run;
    MUST(db().register_periodic(first));
    std::map<std::string, int> fired;
    std::unique_ptr<Worker> a;
    if (live) {
      a = worker("a");
      ASSERT_TRUE(a);
      check(*a, due - 100, fired);
    }
    MUST(db().register_periodic(registration(name, expr, due + 300)));
    if (!live) {
      a = worker("b");
      ASSERT_TRUE(a);
    }
    for (std::int64_t at = due + 300; at <= due + 31'000; at += 2'500) {
      check(*a, at, fired);
    }
    const std::map<std::string, int> want = {
        {periodic_unique_key(name, due), 1},
        {periodic_unique_key(name, due + 30'000), 1}};
    EXPECT_EQ(fired, want);
    MUST(db().delete_periodic(name));
  }
}

// After a worker fired a slot, one process changes the expression and then
// another, whose clock read came before the firing (a write held up, a host
// clock behind), registers the first expression again. The first
// registration keeps the record of the firing (last_run), so the second
// never puts the schedule back onto the fired slot.
TEST_P(PeriodicBackendsTest, ARegistrationAfterAChangeNeverFiresAFiredSlot) {
  constexpr std::int64_t kStart = 1'700'000'000'000;
  const std::string every = "* * * * * *";
  // How long before the slot the late registrar read its clock.
  for (const std::int64_t lag : {1, 250, 500, 999}) {
    SCOPED_TRACE("read " + std::to_string(lag) + " ms early");
    const std::string name = "lag-" + std::to_string(lag);
    const PeriodicEntry first = registration(name, every, kStart);
    const std::int64_t slot = first.next_run;
    MUST(db().register_periodic(first));
    auto a = worker("a");
    ASSERT_TRUE(a);
    const PeriodicEntry late = registration(name, every, slot - lag);
    ASSERT_EQ(late.next_run, slot);

    std::map<std::string, int> fired;
    check(*a, slot + 100, fired);
    MUST(db().register_periodic(
        registration(name, "*/5 * * * * *", slot + 200)));
    MUST(db().register_periodic(late));
    for (std::int64_t at = slot + 250; at <= slot + 6'000; at += 250) {
      check(*a, at, fired);
    }
    EXPECT_EQ(fired[periodic_unique_key(name, slot)], 1);
    for (const auto& [key, count] : fired) EXPECT_EQ(count, 1) << key;
    MUST(db().delete_periodic(name));
  }
}

TOVRIN_ALL_BACKENDS(PeriodicBackendsTest);

}  // namespace
}  // namespace tovrin::scheduler
