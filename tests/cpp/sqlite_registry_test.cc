// SPDX-License-Identifier: Apache-2.0
// Periodic tasks, metrics, task logs, replay history and the worker
// registry on a real SQLite file.
#include <algorithm>

#include "tests/cpp/sqlite_side_fixture.h"

namespace tovrin::storage {
namespace {

using Registry = testing_util::SqliteSideTest;

// Checks the tables around the jobs: periodic tasks, task logs, metrics, replay history and
// workers. Tests write through db(), read back through its list and query calls, and use raw SQL
// where a time must be set or a column seen directly. Periodic entries come from periodic(), which
// varies only the name and next_run, so a test changes just the field it is about. The worker test
// depends on its order: register, beat, backdate the heartbeats, then reap.
PeriodicEntry periodic(const std::string& name, std::int64_t next_run) {
  PeriodicEntry e;
  e.name = name;
  e.task_name = "t";
  e.cron_expr = "* * * * *";
  e.queue = "q";
  e.next_run = next_run;
  return e;
}

TEST_F(Registry, PeriodicRegistrationDueAndSchedule) {
  ASSERT_TRUE(db().register_periodic(periodic("due", 1000)).ok());
  // Its next_run of 10 is long past, so only the disabled flag can keep it out of the due list.
  PeriodicEntry off = periodic("off", 10);
  off.enabled = false;
  ASSERT_TRUE(db().register_periodic(off).ok());
  ASSERT_TRUE(db().register_periodic(periodic("later", 1001)).ok());
  // The bound is inclusive: at 1000 the entry for 1000 is due and the one for 1001 is not.
  auto due = db().due_periodic_tasks(1000).value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].name, "due");

  ASSERT_TRUE(db().update_periodic_schedule("due", 1000, 2000).ok());
  // An unknown name is accepted silently here, while set_periodic_enabled and delete_periodic
  // answer false for one.
  ASSERT_TRUE(db().update_periodic_schedule("unknown", 1, 2).ok());
  auto all = db().list_periodic().value();
  auto it = std::find_if(all.begin(), all.end(),
                         [](const auto& e) { return e.name == "due"; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->last_run, 1000);
  EXPECT_EQ(it->next_run, 2000);
  // Registering again replaces the row and forgets last_run.
  PeriodicEntry changed = periodic("due", 3000);
  changed.cron_expr = "0 * * * *";
  ASSERT_TRUE(db().register_periodic(changed).ok());
  all = db().list_periodic().value();
  // Assigning to `all` invalidated the earlier iterator, so the entry has to be looked up again.
  it = std::find_if(all.begin(), all.end(),
                    [](const auto& e) { return e.name == "due"; });
  // `changed` has no last_run, so equality also proves that the recorded run is gone.
  EXPECT_EQ(*it, changed);

  // True means that the row was found, not that the flag changed: "off" was already disabled.
  EXPECT_TRUE(db().set_periodic_enabled("off", false).value());
  EXPECT_FALSE(db().set_periodic_enabled("unknown", true).value());
  EXPECT_TRUE(db().delete_periodic("off").value());
  EXPECT_FALSE(db().delete_periodic("off").value());
}

TEST_F(Registry, LogsMetricsAndReplays) {
  ASSERT_TRUE(db().write_task_log("j1", "t", "info", "one", std::nullopt, {}).ok());
  ASSERT_TRUE(db().write_task_log("j1", "t", "error", "two", "{}", {}).ok());
  ASSERT_TRUE(db().write_task_log("j1", "t", "info", "three", std::nullopt, {}).ok());
  ASSERT_TRUE(
      db().write_task_log("j2", "u", "info", "other", std::nullopt, "ns").ok());
  auto logs = db().get_task_logs("j1", std::nullopt).value();
  ASSERT_EQ(logs.size(), 3u);
  // Lines written in quick succession can share a millisecond, so the times may be equal.
  EXPECT_LE(logs[0].logged_at, logs[2].logged_at);
  EXPECT_TRUE(db().get_task_logs("j1", std::string("ns"))->empty());
  // The fourth argument is the limit: 0 gives nothing, and 2 cuts the four stored lines to two.
  EXPECT_TRUE(db().query_task_logs({}, {}, 0, 0, {})->empty());
  EXPECT_EQ(db().query_task_logs({}, {}, 0, 2, {})->size(), 2u);
  auto errors = db().query_task_logs("t", "error", 0, 10, {}).value();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].extra, "{}");

  ASSERT_TRUE(db().record_metric("t", "j1", 5, 0, true, std::nullopt).ok());
  ASSERT_TRUE(db().record_metric("u", "j2", 6, 0, false, "ns").ok());
  EXPECT_EQ(db().get_metrics(std::nullopt, 0, std::nullopt)->size(), 2u);
  EXPECT_EQ(db().get_metrics("u", 0, std::nullopt)->size(), 1u);
  EXPECT_TRUE(db().get_metrics(std::nullopt, kMaxMillis, std::nullopt)->empty());

  ASSERT_TRUE(db().record_replay("o", "r1", std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt)
                  .ok());
  // Runs while r1 is the only row, so no WHERE is needed. Both replays could otherwise carry the
  // same time, and their order would not be certain.
  exec("UPDATE replay_history SET replayed_at = 5");  // the first is older
  ASSERT_TRUE(db().record_replay("o", "r2", Bytes{1}, Bytes{}, "e", "f").ok());
  auto replays = db().get_replay_history("o").value();
  ASSERT_EQ(replays.size(), 2u);
  EXPECT_EQ(replays[0].replay_job_id, "r1");
  EXPECT_FALSE(replays[0].original_result.has_value());
  EXPECT_FALSE(replays[0].replay_error.has_value());
  // An empty result is kept apart from an absent one: Bytes{} comes back as a value, while r1's
  // missing result has none.
  EXPECT_EQ(replays[1].replay_result, Bytes{});
}

TEST_F(Registry, WorkersRegisterBeatAndAreReaped) {
  WorkerRegistration w;
  w.worker_id = "w1";
  w.queues = "q";
  w.threads = 4;
  w.status = "ignored";
  ASSERT_TRUE(db().register_worker(w).ok());
  w.worker_id = "w2";
  ASSERT_TRUE(db().register_worker(w).ok());
  auto rows = db().list_workers().value();
  ASSERT_EQ(rows.size(), 2u);
  // Registration sets "active" itself and does not take the status passed in.
  EXPECT_EQ(rows[0].status, "active");
  EXPECT_TRUE(rows[0].started_at.has_value());

  ASSERT_TRUE(db().worker_heartbeat("w1", std::string("ok")).ok());
  // A beat without health information clears the value of the previous beat to NULL instead of
  // keeping it.
  ASSERT_TRUE(db().worker_heartbeat("w1", std::nullopt).ok());
  EXPECT_EQ(scalar("SELECT resource_health IS NULL FROM workers WHERE "
                   "worker_id = 'w1'"),
            "1");
  ASSERT_TRUE(db().set_worker_status("w1", WorkerStatus::kDraining).ok());
  EXPECT_EQ(scalar("SELECT status FROM workers WHERE worker_id = 'w1'"),
            "draining");

  // w2 went silent a minute ago; w1 20 s ago is still alive.
  const std::int64_t now = now_ms();
  exec("UPDATE workers SET last_heartbeat = " + std::to_string(now - 60000) +
       " WHERE worker_id = 'w2'");
  exec("UPDATE workers SET last_heartbeat = " + std::to_string(now - 20000) +
       " WHERE worker_id = 'w1'");
  // w1's last beat lies exactly on the cutoff and still counts as live.
  EXPECT_EQ(db().list_live_workers(now - 20000).value(),
            std::vector<std::string>{"w1"});
  // The call takes no cutoff of its own: a silence of 60 seconds is past its limit and one of 20
  // seconds is not. It returns the ids it removed, so a second call returns none.
  EXPECT_EQ(db().reap_dead_workers().value(), std::vector<std::string>{"w2"});
  EXPECT_TRUE(db().reap_dead_workers()->empty());
  ASSERT_TRUE(db().unregister_worker("w1").ok());
  // Unregistering a worker that is already gone succeeds as well.
  ASSERT_TRUE(db().unregister_worker("w1").ok());
  EXPECT_TRUE(db().list_workers()->empty());
}

}  // namespace
}  // namespace tovrin::storage
