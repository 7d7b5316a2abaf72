// SPDX-License-Identifier: Apache-2.0
// The maintenance queries on a real SQLite file: job errors by namespace,
// the strict timeout test, orphaned claims and the admission counts.
#include "tests/cpp/sqlite_side_fixture.h"

namespace tovrin::storage {
namespace {

// Checks the queries that look for jobs needing attention: timed-out jobs, jobs whose claim owner
// is gone, counts per task or queue, and recorded errors. job() enqueues normally and then forces
// status and started_at by SQL, and claim() inserts the claim row directly, so a test can build
// states without running a worker. Each query is then called with and without a namespace where it
// takes one.
class Maintenance : public testing_util::SqliteSideTest {
 protected:
  // A job enqueued and then set to the given state directly.
  std::string job(const std::string& task, const std::string& queue,
                  std::optional<std::string> ns, int status,
                  const std::string& started_at = "NULL",
                  std::int64_t timeout_ms = 500) const {
    NewJob req;
    req.queue = queue;
    req.task_name = task;
    req.namespace_ = std::move(ns);
    req.timeout_ms = timeout_ms;
    const std::string id = db().enqueue(req).value().id;
    // started_at is pasted in as SQL text, which lets the default "NULL" store a null and "1000" a
    // number.
    exec("UPDATE jobs SET status = " + std::to_string(status) +
         ", started_at = " + started_at + " WHERE id = '" + id + "'");
    return id;
  }
  void claim(const std::string& id, const std::string& owner) const {
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES "
         "('" + id + "', '" + owner + "', 0)");
  }
};

TEST_F(Maintenance, TimeoutIsStrictAndNeedsAStartTime) {
  // Started at 1000 with the default timeout of 500, the job reaches its limit at 1500. It is
  // listed only after that, from 1501 on.
  const std::string due = job("t", "q", std::nullopt, 1, "1000");
  job("t", "q", std::nullopt, 1);  // running without started_at
  job("t", "q", "ns", 1, "1000");
  EXPECT_TRUE(db().list_timed_out_jobs(1500, std::nullopt)->empty());
  // No namespace means all of them here, so the "ns" job is listed too. The job without a start
  // time is left out.
  auto listed = db().list_timed_out_jobs(1501, std::nullopt).value();
  EXPECT_EQ(listed.size(), 2u);
  auto in_ns = db().list_timed_out_jobs(1501, std::string("ns")).value();
  ASSERT_EQ(in_ns.size(), 1u);
  EXPECT_TRUE(in_ns[0].payload.empty());
  EXPECT_NE(in_ns[0].id, due);
}

TEST_F(Maintenance, OrphansAreRunningJobsClaimedByDeadOwners) {
  const std::string orphan = job("t", "q", std::nullopt, 1, "1");
  const std::string mine = job("t", "q", std::nullopt, 1, "1");
  // Status 0 is pending. The job is claimed by an owner that is not alive, yet is no orphan
  // because it is not running.
  const std::string finished = job("t", "q", std::nullopt, 0);
  claim(orphan, "w2");
  claim(mine, "w1");
  claim(finished, "w2");
  // The list names the owners that are alive; w2 is not on it, so its running job is returned
  // together with the owner's name.
  auto got = db().recover_orphaned_jobs({"w1"}, 0, std::nullopt).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.id, orphan);
  EXPECT_EQ(got[0].second, "w2");
  // An empty list of live owners yields nothing, rather than treating every claim as orphaned.
  EXPECT_TRUE(db().recover_orphaned_jobs({}, 0, std::nullopt)->empty());
  EXPECT_TRUE(db().recover_orphaned_jobs({"w1"}, 0, std::string("ns"))->empty());
}

TEST_F(Maintenance, CountsAndErrors) {
  job("t", "q", "a", 1);
  job("t", "q", "b", 1);
  job("t", "q", "a", 0);
  job("t", "p", std::nullopt, 0);
  EXPECT_EQ(db().count_running_by_task("t", std::string("a")).value(), 1);
  // Without a namespace the count covers both "a" and "b".
  EXPECT_EQ(db().count_running_by_task("t", std::nullopt).value(), 2);
  EXPECT_EQ(db().count_pending_by_queue("q").value(), 1);
  EXPECT_EQ(db().count_pending_by_queue("none").value(), 0);

  const std::string id = job("t", "q", "a", 1);
  // Number 1 is stored before number 0, so the check on errors[0] rules out plain insertion order.
  ASSERT_TRUE(db().record_error(id, 1, "second", std::string("a")).ok());
  ASSERT_TRUE(db().record_error(id, 0, "first", std::string("a")).ok());
  auto errors = db().get_job_errors(id, std::nullopt).value();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].error, "first");
  EXPECT_EQ(db().get_job_errors(id, std::string("a"))->size(), 2u);
  EXPECT_TRUE(db().get_job_errors(id, std::string("b"))->empty());
}

}  // namespace
}  // namespace tovrin::storage
