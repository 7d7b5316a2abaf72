// SPDX-License-Identifier: Apache-2.0
// The periodic duty: one job per due slot across two workers on one SQLite
// file, the job and schedule a slot makes (time zones included), and the
// entries that cannot fire: a definition that no longer parses, an enqueue
// that fails.
#include <gtest/gtest.h>

#include <map>

#include "core/scheduler/cron.h"
#include "tests/cpp/maintenance_fixture.h"

namespace tovrin::scheduler {
namespace {

using testing_util::MaintenanceStores;
using testing_util::ok_or_die;
using testing_util::sqlite_exec;

class PeriodicTest : public testing_util::MaintenanceTest {
 protected:
  PeriodicEntry entry(std::string name, std::string expr, std::int64_t next_run,
                      std::optional<std::string> tz = std::nullopt) {
    PeriodicEntry e;
    e.name = std::move(name);
    e.task_name = "tick";
    e.cron_expr = std::move(expr);
    e.queue = "default";
    e.next_run = next_run;
    e.timezone = std::move(tz);
    ok_or_die(db().register_periodic(e));
    return e;
  }
  PeriodicEntry stored(const std::string& name) {
    for (PeriodicEntry& e : ok_or_die(db().list_periodic())) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }
  // Records the unique keys of the periodic jobs and deletes every job, as
  // if each had run and finished at once: a duplicate can then no longer
  // hide behind the live job that holds its key.
  void drain() {
    for (const auto& row : testing_util::sqlite_rows(
             path_, "SELECT unique_key FROM jobs WHERE unique_key IS NOT NULL")) {
      ++fired_[*row[0]];
    }
    ASSERT_EQ(sqlite_exec(path_, "DELETE FROM jobs"), "");
  }

  std::map<std::string, int> fired_;
};

// Over 10 s of clock time in quarter seconds, two workers run the duty on
// every step; in every other second B reads the due entries, then A runs a
// whole pass (and its job finishes) before B acts on what it read.
TEST_F(PeriodicTest, EachDueSlotFiresOnceAcrossTwoWorkers) {
  entry("every-second", "* * * * * *", kStart + 1000);
  auto& a = worker("a", {}, std::nullopt, /*own_handle=*/true);
  auto& b = worker("b", {}, std::nullopt, /*own_handle=*/true);
  bool interleave = false;
  b.stores->hook_op = "due_periodic_tasks";
  b.stores->hook = [&] {
    if (!interleave) return;
    EXPECT_TRUE(a->run_periodic());
    drain();
  };
  for (int step = 0; step <= 40; ++step) {
    clock_->set(kStart + 250 * step);
    interleave = (step / 4) % 2 == 1;  // every other second
    if (!interleave) {
      EXPECT_TRUE(a->run_periodic());
      drain();
    }
    EXPECT_TRUE(b->run_periodic());
    drain();
  }
  std::map<std::string, int> want;
  for (int s = 1; s <= 10; ++s) {
    want[periodic_unique_key("every-second", kStart + 1000 * s)] = 1;
  }
  EXPECT_EQ(fired_, want);
  EXPECT_EQ(stored("every-second").next_run, kStart + 11'000);
  EXPECT_EQ(stored("every-second").last_run, kStart + 10'000);
}

// The job of a slot, and the schedule moved to the next fire time after
// now, read in the entry's zone.
TEST_F(PeriodicTest, SlotEnqueuesItsJobAndMovesTheSchedule) {
  struct Case {
    const char* name;
    const char* expr;
    std::optional<std::string> tz;
    std::optional<Bytes> args;
    std::int64_t now, next;
  };
  // 2024-01-15 14:30 UTC; 09:00 New York is 14:00 UTC in winter. A worker
  // that fell behind fires once and skips the slots it missed.
  const Case cases[] = {
      {"ny", "0 0 9 * * *", "America/New_York", Bytes{7, 8}, 1705329000000, 1705413600000},
      {"utc", "0 0 9 * * *", std::nullopt, std::nullopt, 1705329000000, 1705395600000},
      {"behind", "*/10 * * * * *", std::nullopt, std::nullopt, 1705329000000 + 35'500,
       1705329000000 + 40'000},
  };
  auto& w = worker("w1", {}, std::string("tenant"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->set(c.now);
    PeriodicEntry e = entry(c.name, c.expr, 1705329000000, c.tz);
    e.args = c.args;
    ok_or_die(db().register_periodic(e));
    EXPECT_TRUE(w->run_periodic());
    const std::string key = periodic_unique_key(c.name, 1705329000000);
    const std::string id = scalar("SELECT id FROM jobs WHERE unique_key = '" + key + "'");
    ASSERT_FALSE(id.empty());
    std::optional<Job> job = ok_or_die(db().get_job(id, std::string("tenant")));
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->queue, "default");
    EXPECT_EQ(job->task_name, "tick");
    EXPECT_EQ(job->payload, c.args.value_or(Bytes{}));
    EXPECT_EQ(job->scheduled_at, c.now);
    EXPECT_EQ(job->timeout_ms, 300'000);
    EXPECT_EQ(job->max_retries, 3);
    EXPECT_EQ(job->priority, 0);
    EXPECT_EQ(stored(c.name).last_run, c.now);
    EXPECT_EQ(stored(c.name).next_run, c.next);
  }
}

// A definition that no longer parses is skipped (no job, schedule kept)
// and logged at error level once; the entry beside it keeps firing.
TEST_F(PeriodicTest, BrokenDefinitionIsLoggedOnceAndNeverEnqueued) {
  struct Case {
    const char* expr;
    std::optional<std::string> tz;
    std::string error;  // after "failed to compute next run for 'broken': "
  };
  const Case cases[] = {
      {"* * * * * *", "Mars/Olympus", "config error: invalid timezone 'Mars/Olympus'"},
      {"0 0 0 30 2 *", std::nullopt, "config error: no next run time for '0 0 0 30 2 *'"},
      {"not a cron", std::nullopt, "config error: invalid cron expression 'not a cron': "},
  };
  auto& w = worker("w1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    const std::int64_t slot = clock_->now_ms();
    entry("broken", c.expr, slot, c.tz);
    entry("fine", "* * * * * *", slot);
    for (int pass = 0; pass < 3; ++pass) {
      EXPECT_TRUE(w->run_periodic());
      clock_->advance(1000);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE unique_key LIKE 'periodic:broken:%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE unique_key LIKE 'periodic:fine:%'"), 3);
    EXPECT_EQ(stored("broken").next_run, slot);
    EXPECT_EQ(stored("broken").last_run, std::nullopt);
    const std::string prefix = "failed to compute next run for 'broken': " + c.error;
    int errors = 0, debugs = 0;
    for (const log::Record& r : logged(kMaintenanceTarget)) {
      if (r.message.rfind(prefix, 0) != 0) continue;
      (r.level == log::Level::kError ? errors : debugs) += 1;
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(debugs, 2);
    ok_or_die(db().delete_periodic("broken"));
    ASSERT_EQ(sqlite_exec(path_, "DELETE FROM jobs"), "");
  }
}

// A failed firing leaves the slot as it was: the entry stays due and fires
// on the next periodic pass, under the same slot's key.
TEST_F(PeriodicTest, FailedEnqueueLeavesTheEntryDue) {
  entry("p", "0 * * * * *", kStart);
  auto& w = worker("w1");
  w.stores->fail_op = "fire_periodic_slot";
  w.stores->fail_times = 1;
  EXPECT_TRUE(w->run_periodic());
  EXPECT_EQ(count_logged(kMaintenanceTarget, log::Level::kError,
                         "failed to enqueue periodic task 'p': " +
                             MaintenanceStores::injected_error().message()),
            1);
  EXPECT_EQ(stored("p").next_run, kStart);
  EXPECT_EQ(stored("p").last_run, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);

  clock_->advance(500);
  EXPECT_TRUE(w->run_periodic());
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE unique_key = '" +
                  periodic_unique_key("p", kStart) + "'"),
            1);
  EXPECT_EQ(stored("p").last_run, kStart + 500);
  EXPECT_EQ(stored("p").next_run, ok_or_die(cron_next_run_utc("0 * * * * *", kStart + 500)));
}

}  // namespace
}  // namespace tovrin::scheduler
