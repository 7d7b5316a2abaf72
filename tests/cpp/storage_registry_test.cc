// SPDX-License-Identifier: Apache-2.0
// Periodic tasks, metrics, task logs, replay history and the worker
// registry on every backend.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage {
namespace {

using StorageRegistryTest = testing_util::StorageTest;

PeriodicEntry periodic(const std::string& name, std::int64_t next_run) {
  PeriodicEntry e;
  e.name = name;
  e.task_name = "t";
  e.cron_expr = "* * * * *";
  e.queue = "q";
  e.next_run = next_run;
  return e;
}

TEST_P(StorageRegistryTest, PeriodicRegistrationDueAndSchedule) {
  MUST(db().register_periodic(periodic("due", 1000)));
  PeriodicEntry off = periodic("off", 10);
  off.enabled = false;
  MUST(db().register_periodic(off));
  MUST(db().register_periodic(periodic("later", 1001)));
  auto due = MUST(db().due_periodic_tasks(1000));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].name, "due");

  MUST(db().update_periodic_schedule("due", 1000, 2000));
  MUST(db().update_periodic_schedule("unknown", 1, 2));
  auto all = MUST(db().list_periodic());
  auto it = std::find_if(all.begin(), all.end(),
                         [](const auto& e) { return e.name == "due"; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->last_run, 1000);
  EXPECT_EQ(it->next_run, 2000);
  // Registering again replaces the row but keeps last_run.
  PeriodicEntry changed = periodic("due", 3000);
  changed.cron_expr = "0 * * * *";
  MUST(db().register_periodic(changed));
  all = MUST(db().list_periodic());
  it = std::find_if(all.begin(), all.end(),
                    [](const auto& e) { return e.name == "due"; });
  ASSERT_NE(it, all.end());
  changed.last_run = 1000;
  EXPECT_EQ(*it, changed);

  EXPECT_TRUE(MUST(db().set_periodic_enabled("off", false)));
  EXPECT_FALSE(MUST(db().set_periodic_enabled("unknown", true)));
  EXPECT_TRUE(MUST(db().delete_periodic("off")));
  EXPECT_FALSE(MUST(db().delete_periodic("off")));
}

NewJob slot_job(const std::string& key) {
  NewJob j;
  j.queue = "q";
  j.task_name = "t";
  j.unique_key = key;
  return j;
}

// Firing a due slot: its job and the move of the schedule, only while the
// slot is still the enabled task's next run; a live holder of the slot's
// key is answered as the slot's job.
TEST_P(StorageRegistryTest, FiringAPeriodicSlotIsCompareAndSet) {
  MUST(db().register_periodic(periodic("p", 1000)));
  auto fired = MUST(db().fire_periodic_slot("p", 1000, 1001, 2000, slot_job("p:1000")));
  ASSERT_TRUE(fired.has_value());
  EXPECT_FALSE(fired->second);
  EXPECT_EQ(fired->first.unique_key, "p:1000");
  EXPECT_FALSE(MUST(db().fire_periodic_slot("p", 1000, 1002, 3000, slot_job("p:1000b"))))
      << "a second worker holding the stale slot must lose";
  EXPECT_FALSE(MUST(db().fire_periodic_slot("unknown", 1000, 1, 2, slot_job("u"))));
  auto all = MUST(db().list_periodic());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].last_run, 1001);
  EXPECT_EQ(all[0].next_run, 2000);

  // The slot's key is held by a live job already: that job is the slot's.
  auto holder = MUST(db().enqueue_unique(slot_job("p:2000"))).first;
  fired = MUST(db().fire_periodic_slot("p", 2000, 2001, 3000, slot_job("p:2000")));
  ASSERT_TRUE(fired.has_value());
  EXPECT_TRUE(fired->second);
  EXPECT_EQ(fired->first.id, holder.id);
  EXPECT_EQ(MUST(db().list_periodic())[0].next_run, 3000);

  // A paused task fires nothing; a job without its key is refused.
  EXPECT_TRUE(MUST(db().set_periodic_enabled("p", false)));
  EXPECT_FALSE(MUST(db().fire_periodic_slot("p", 3000, 3001, 4000, slot_job("p:3000"))));
  EXPECT_TRUE(MUST(db().set_periodic_enabled("p", true)));
  NewJob keyless = slot_job("x");
  keyless.unique_key.reset();
  EXPECT_EQ(MUST_FAIL(db().fire_periodic_slot("p", 3000, 3001, 4000, keyless)).message(),
            "the job of a periodic slot needs its unique key");
  std::vector<std::string> keys;
  for (const Job& j : MUST(all_jobs())) keys.push_back(j.unique_key.value_or(""));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"p:1000", "p:2000"}));
  EXPECT_EQ(MUST(db().list_periodic())[0].next_run, 3000);

  // A large holder is answered without its payload, which stays stored.
  NewJob big = slot_job("p:3000");
  big.payload = Bytes(2u << 20, 7);
  const Job large = MUST(db().enqueue_unique(big)).first;
  fired = MUST(db().fire_periodic_slot("p", 3000, 3001, 4000, slot_job("p:3000")));
  ASSERT_TRUE(fired.has_value());
  EXPECT_TRUE(fired->second);
  EXPECT_EQ(fired->first.id, large.id);
  EXPECT_TRUE(fired->first.payload.empty());
  EXPECT_TRUE(fired->first.payload_in_store);
  EXPECT_EQ(MUST(db().get_job(large.id, std::nullopt))->payload, big.payload);
}

// A registration computes its next run from its clock. It never moves an
// unchanged schedule off its stored next run: not back onto a slot a worker
// fired after that clock read, nor past a slot due and not yet fired (a
// process registering at start). Nor, keeping last_run, does any
// registration put back a slot fired, even after another registration
// changed the expression in between. A changed schedule takes effect.
TEST_P(StorageRegistryTest, RegistrationNeverMovesAScheduleBackOntoAFiredSlot) {
  const std::string every = "* * * * * *";
  const std::string other = "*/1 * * * * *";
  // Stored under `every` in UTC with next run 2000, paused, then
  // registered in `zone` (after `between`, when given).
  struct Case {
    const char* what;
    std::optional<std::string> zone;
    std::optional<std::int64_t> fired_at;  // a firing moved it to 2000
    std::optional<std::pair<std::string, std::int64_t>> between;
    std::string expr;
    std::int64_t computed;
    std::int64_t want;
  };
  const Case cases[] = {
      {"same, the computed slot fired", {}, 1000, {}, every, 1000, 2000},
      {"same, a registration kept it", {}, {}, {}, every, 1000, 2000},
      {"same, due and not fired", {}, {}, {}, every, 5000, 2000},
      {"same, due after a firing", {}, 1000, {}, every, 5000, 2000},
      {"changed, the computed slot fired", {}, 1000, {}, other, 1000, 2000},
      {"changed, fired before it", {}, 500, {}, other, 1000, 1000},
      {"changed, sooner, never fired", {}, {}, {}, other, 1000, 1000},
      {"changed, later", {}, 1000, {}, other, 5000, 5000},
      {"zone changed, sooner", "Europe/Oslo", {}, {}, every, 1000, 1000},
      {"changed and back, the computed slot fired", {}, 1000,
       std::pair(other, std::int64_t{5000}), every, 1000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeriodicEntry stored = periodic("p", c.fired_at ? 1000 : 2000);
    stored.cron_expr = every;
    stored.enabled = false;
    MUST(db().register_periodic(stored));
    if (c.fired_at) MUST(db().update_periodic_schedule("p", *c.fired_at, 2000));
    if (c.between) {
      PeriodicEntry between = periodic("p", c.between->second);
      between.cron_expr = c.between->first;
      MUST(db().register_periodic(between));
    }

    PeriodicEntry again = periodic("p", c.computed);
    again.cron_expr = c.expr;
    again.timezone = c.zone;
    again.task_name = "t2";
    MUST(db().register_periodic(again));
    auto all = MUST(db().list_periodic());
    ASSERT_EQ(all.size(), 1u);
    PeriodicEntry want = again;
    want.next_run = c.want;
    want.last_run = c.fired_at;
    EXPECT_EQ(all[0], want);  // every other column replaced, re-enabled
    EXPECT_EQ(MUST(db().due_periodic_tasks(c.want)).size(), 1u);
    EXPECT_TRUE(MUST(db().due_periodic_tasks(c.want - 1)).empty());
    MUST(db().delete_periodic("p"));
  }
}

// A registration without a zone: PostgreSQL's keeps the stored zone (the
// schedule is then unchanged while its expression is), SQLite's and
// Redis's clear it (a changed schedule, in UTC). registered_timezone
// names the zone the caller computes the next run in.
TEST_P(StorageRegistryTest, ARegistrationWithoutAZoneKeepsItOnPostgresOnly) {
  const std::string every = "* * * * * *";
  const std::optional<std::string> oslo = "Europe/Oslo";
  const std::optional<std::string> kept =
      is_postgres() ? oslo : std::optional<std::string>();
  struct Case {
    const char* what;
    std::string expr;
    std::int64_t want_postgres;  // elsewhere the registration's own 1000
  } cases[] = {
      {"same expression", every, 2000},
      {"changed expression", "*/2 * * * * *", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeriodicEntry stored = periodic("p", 2000);
    stored.cron_expr = every;
    stored.timezone = oslo;
    MUST(db().register_periodic(stored));

    PeriodicEntry again = periodic("p", 1000);
    again.cron_expr = c.expr;
    EXPECT_EQ(MUST(db().registered_timezone(again)), kept);
    MUST(db().register_periodic(again));
    auto all = MUST(db().list_periodic());
    ASSERT_EQ(all.size(), 1u);
    PeriodicEntry want = again;
    want.timezone = kept;
    want.next_run = is_postgres() ? c.want_postgres : 1000;
    EXPECT_EQ(all[0], want);
    MUST(db().delete_periodic("p"));
  }
  // A zone given is the zone; a task not stored has none to keep.
  PeriodicEntry zoned = periodic("p", 1000);
  zoned.timezone = "Asia/Tokyo";
  EXPECT_EQ(MUST(db().registered_timezone(zoned)), zoned.timezone);
  EXPECT_EQ(MUST(db().registered_timezone(periodic("new", 1000))),
            std::nullopt);
}

TEST_P(StorageRegistryTest, LogsMetricsAndReplays) {
  MUST(db().write_task_log("j1", "t", "info", "one", std::nullopt, {}));
  MUST(db().write_task_log("j1", "t", "error", "two", "{}", {}));
  MUST(db().write_task_log("j1", "t", "info", "three", std::nullopt, {}));
  MUST(db().write_task_log("j2", "u", "info", "other", std::nullopt, "ns"));
  auto logs = MUST(db().get_task_logs("j1", std::nullopt));
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_LE(logs[0].logged_at, logs[2].logged_at);
  EXPECT_TRUE(MUST(db().get_task_logs("j1", std::string("ns"))).empty());
  EXPECT_TRUE(MUST(db().query_task_logs({}, {}, 0, 0, {})).empty());
  EXPECT_EQ(MUST(db().query_task_logs({}, {}, 0, 2, {})).size(), 2u);
  auto errors = MUST(db().query_task_logs("t", "error", 0, 10, {}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].extra, "{}");

  MUST(db().record_metric("t", "j1", 5, 0, true, std::nullopt));
  MUST(db().record_metric("u", "j2", 6, 0, false, "ns"));
  EXPECT_EQ(MUST(db().get_metrics(std::nullopt, 0, std::nullopt)).size(), 2u);
  EXPECT_EQ(MUST(db().get_metrics("u", 0, std::nullopt)).size(), 1u);
  EXPECT_TRUE(MUST(db().get_metrics(std::nullopt, kMaxMillis, std::nullopt)).empty());

  // The first replay is the older one.
  clock().set(5);
  MUST(db().record_replay("o", "r1", std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt));
  clock().set(6);
  MUST(db().record_replay("o", "r2", Bytes{1}, Bytes{}, "e", "f"));
  auto replays = MUST(db().get_replay_history("o"));
  ASSERT_EQ(replays.size(), 2u);
  EXPECT_EQ(replays[0].replay_job_id, "r1");
  EXPECT_EQ(replays[0].replayed_at, 5);
  EXPECT_FALSE(replays[0].original_result.has_value());
  EXPECT_FALSE(replays[0].replay_error.has_value());
  EXPECT_EQ(replays[1].replay_result, Bytes{});
}

TEST_P(StorageRegistryTest, WorkersRegisterBeatAndAreReaped) {
  constexpr std::int64_t kNow = 10'000'000;
  clock().set(kNow);
  WorkerRegistration w;
  w.worker_id = "w1";
  w.queues = "q";
  w.threads = 4;
  w.status = "ignored";
  MUST(db().register_worker(w));
  w.worker_id = "w2";
  MUST(db().register_worker(w));
  auto rows = MUST(db().list_workers());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "active");
  EXPECT_TRUE(rows[0].started_at.has_value());

  auto worker = [&](const std::string& id) -> Result<WorkerRow> {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<WorkerRow> all, db().list_workers());
    for (WorkerRow& row : all) {
      if (row.worker_id == id) return std::move(row);
    }
    return CoreError::plain("no worker " + id);
  };
  MUST(db().worker_heartbeat("w1", std::string("ok")));
  EXPECT_EQ(MUST(worker("w1")).resource_health, "ok");
  MUST(db().worker_heartbeat("w1", std::nullopt));
  EXPECT_EQ(MUST(worker("w1")).resource_health, std::nullopt);
  MUST(db().set_worker_status("w1", WorkerStatus::kDraining));
  EXPECT_EQ(MUST(worker("w1")).status, "draining");

  // w2 went silent a minute ago; w1 20 s ago is still alive.
  clock().set(kNow - 60000);
  MUST(db().worker_heartbeat("w2", std::nullopt));
  clock().set(kNow - 20000);
  MUST(db().worker_heartbeat("w1", std::nullopt));
  clock().set(kNow);
  EXPECT_EQ(MUST(worker("w2")).last_heartbeat, kNow - 60000);
  EXPECT_EQ(MUST(db().list_live_workers(kNow - 20000)),
            std::vector<std::string>{"w1"});
  EXPECT_EQ(MUST(db().reap_dead_workers()), std::vector<std::string>{"w2"});
  EXPECT_TRUE(MUST(db().reap_dead_workers()).empty());
  MUST(db().unregister_worker("w1"));
  MUST(db().unregister_worker("w1"));
  EXPECT_TRUE(MUST(db().list_workers()).empty());
}

TOVRIN_ALL_BACKENDS(StorageRegistryTest);

}  // namespace
}  // namespace tovrin::storage
