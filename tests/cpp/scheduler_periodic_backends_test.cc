// SPDX-License-Identifier: Apache-2.0
// The periodic duty of two workers, each over its own handle on one store,
// on every backend: racing each other at every step, they enqueue one job
// per fire time.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

TOVRIN_ALL_BACKENDS(PeriodicBackendsTest);

}  // namespace
}  // namespace tovrin::scheduler
