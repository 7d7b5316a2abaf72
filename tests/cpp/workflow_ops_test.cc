// SPDX-License-Identifier: Apache-2.0
// Workflow operations on every backend: a run is finalised once however
// many reporters race, never out of a cancelled state; the verdict rules;
// the job-to-node link as readers see it; an outcome from a job its node
// no longer names changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/storage_fixture.h"
#include "workflows/ops/node_outcomes.h"
#include "workflows/ops/run_control.h"
#include "workflows/store/store.h"
#include "workflows/store/submission.h"

namespace tovrin::testing_util {
namespace {

using workflows::WorkflowNode;
using workflows::WorkflowNodeStatus;
using workflows::WorkflowRun;
using workflows::WorkflowRunState;
using workflows::WorkflowStorePtr;

// Creates small runs directly in the workflow store, acts on them through finish_run,
// create_deferred_job and record_node_outcome, and reads the rows back to see what changed. These
// store tests are repeated for each backend; the verdict and link tests at the end call judge_run
// and read_job_link without storage. run_record() can start a run in whatever state a case needs,
// with no completion time. node() ties its nodes to run "r", so a test that stores one creates
// that run first.
WorkflowRun run_record(std::string id, WorkflowRunState state) {
  WorkflowRun r;
  r.id = std::move(id);
  r.definition_id = "def";
  r.state = state;
  r.started_at = 1;
  r.created_at = 1;
  return r;
}

WorkflowNode node(std::string name, WorkflowNodeStatus status,
                  std::optional<std::string> error = std::nullopt,
                  std::optional<std::int64_t> completed_at = std::nullopt) {
  WorkflowNode n;
  // Must come before the move of name below, or the id would be built from a moved-from string.
  n.id = "r/" + name;
  n.run_id = "r";
  n.node_name = std::move(name);
  n.status = status;
  n.error = std::move(error);
  n.completed_at = completed_at;
  return n;
}

class WorkflowOpsTest : public StorageTest {
 protected:
  // Gives nullptr when opening fails, because the EXPECT does not stop the test; callers therefore
  // assert on the pointer before using it.
  WorkflowStorePtr store() {
    auto opened = workflows::open_workflow_store(storage(), std::nullopt,
                                                 /*migrate=*/true);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
};

TEST_P(WorkflowOpsTest, RacingFinalisersFinishARunOnce) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  MUST(s->create_run(run_record("r", WorkflowRunState::kRunning)));
  constexpr int kThreads = 8;
  std::atomic<int> wins{0}, errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value since the loop goes on changing it. The captured references
    // stay valid because the threads are joined before the test ends.
    threads.emplace_back([&, i] {
      // Each thread writes a state, error and time derived from its own index, so the stored row
      // reveals who won.
      Result<bool> won = s->finish_run(
          "r", i % 2 ? WorkflowRunState::kFailed : WorkflowRunState::kCompleted,
          "e" + std::to_string(i), 100 + i);
      if (!won.ok()) {
        // Losing the race is a successful result holding false; errors are counted apart so that a
        // backend conflict cannot pass for an ordinary loss.
        errors.fetch_add(1);
      } else if (won.value()) {
        wins.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(wins.load(), 1);
  WorkflowRun r = *MUST(s->get_run("r"));
  // The time identifies the winner: 103 means i = 3, so the error must be "e3" and the state
  // kFailed. A row mixing two threads' writes would not match.
  ASSERT_TRUE(r.completed_at.has_value());
  // The winner's state, error and time belong together.
  const int i = static_cast<int>(*r.completed_at - 100);
  EXPECT_EQ(r.error, "e" + std::to_string(i));
  EXPECT_EQ(r.state,
            i % 2 ? WorkflowRunState::kFailed : WorkflowRunState::kCompleted);
  // The listing's per-state index follows the state.
  EXPECT_EQ(MUST(s->list_runs(std::nullopt, r.state, 10, 0)).size(), 1u);
  EXPECT_TRUE(
      MUST(s->list_runs(std::nullopt, WorkflowRunState::kRunning, 10, 0))
          .empty());
}

TEST_P(WorkflowOpsTest, OnlyOpenRunsAreFinished) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  using S = WorkflowRunState;
  const struct {
    S from;
    S to;
    // Serves as the expected return value and also tells whether the state and completion time may
    // change.
    bool moves;
  } cases[] = {
      {S::kPending, S::kCompleted, true},
      {S::kRunning, S::kCompleted, true},
      {S::kPaused, S::kCompleted, true},
      {S::kCancelled, S::kCompleted, false},
      {S::kCompleted, S::kCompleted, false},
      {S::kFailed, S::kCompleted, false},
      // A compensating run ends by its compensation, or by a cancel.
      {S::kCompensating, S::kCompleted, false},
      {S::kCompensating, S::kFailed, false},
      {S::kCompensating, S::kCancelled, true},
      {S::kPaused, S::kCancelled, true},
      {S::kCompensated, S::kCancelled, false},
      {S::kCancelled, S::kCancelled, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own run, and all stay in the store for the listing check after the loop.
    // Three start as compensating and one of those is cancelled, which leaves the two counted
    // there.
    const std::string id = "r" + std::to_string(i++);
    MUST(s->create_run(run_record(id, c.from)));
    EXPECT_EQ(MUST(s->finish_run(id, c.to, std::nullopt, 5)), c.moves) << id;
    WorkflowRun r = *MUST(s->get_run(id));
    EXPECT_EQ(r.state, c.moves ? c.to : c.from) << id;
    // Even runs created as completed or failed start without a completion time, so one appearing
    // after a refused call would show that the call had written something.
    EXPECT_EQ(r.completed_at.has_value(), c.moves) << id;
  }
  // The listing's per-state index follows a cancel from compensating.
  EXPECT_EQ(MUST(s->list_runs(std::nullopt, S::kCompensating, 10, 0)).size(),
            2u);
  // An unknown run is reported as false, like a refused move, and not as an error.
  EXPECT_FALSE(MUST(
      s->finish_run("missing", WorkflowRunState::kFailed, std::nullopt, 5)));
}

TEST_P(WorkflowOpsTest, AStaleJobsOutcomeChangesNothing) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  MUST(s->create_run(run_record("r", WorkflowRunState::kRunning)));
  MUST(s->create_node(node("n", WorkflowNodeStatus::kPending)));
  const std::optional<std::string> ns;
  workflows::WorkflowContext ctx{storage(), *s, ns};
  workflows::NodeJobOptions o;
  o.task_name = "t";
  o.queue = "default";
  // The node starts without a job; the returned id is the one job whose outcome it will accept.
  const std::string first =
      MUST(workflows::create_deferred_job(ctx, "r", "n", {}, o));
  // A second call creates nothing.
  EXPECT_EQ(MUST(workflows::create_deferred_job(ctx, "r", "n", {}, o)), first);
  // A job that carries the node's link but is not the node's job.
  NewJob stray;
  stray.task_name = "t";
  stray.queue = "default";
  // The metadata names the right run and node, so the link alone cannot give the stray job away;
  // its id has to be compared with the node's own job.
  stray.metadata = workflows::workflow_job_metadata("r", "n");
  Job other = MUST(storage()->enqueue(std::move(stray)));
  // Reports a failure on purpose: if it were accepted, the run's only node would fail and take the
  // run with it.
  auto stale = MUST(workflows::record_node_outcome(ctx, other.id, false, "x",
                                                   false, std::nullopt));
  EXPECT_EQ(stale.status, workflows::OutcomeStatus::kNotLinked);
  // The node must still be pending so that its real job can report next.
  EXPECT_EQ(MUST(s->get_node("r", "n"))->status, WorkflowNodeStatus::kPending);
  auto real = MUST(workflows::record_node_outcome(ctx, first, true,
                                                  std::nullopt, false, "h"));
  // The run has a single node, so this success settles it, and the same call returns the run's
  // final state.
  EXPECT_EQ(real.finalised, WorkflowRunState::kCompleted);
}

TOVRIN_ALL_BACKENDS(WorkflowOpsTest);

TEST(WorkflowVerdict, FirstFailedNodeGivesTheReason) {
  using S = WorkflowNodeStatus;
  // No verdict is given while a node is still running, or compensating as in the next check, even
  // if the others have ended.
  EXPECT_FALSE(
      workflows::judge_run({node("a", S::kCompleted), node("b", S::kRunning)}));
  EXPECT_FALSE(workflows::judge_run({node("a", S::kCompensating)}));
  // Skipped, cache-hit and compensation-failed nodes count as ended and not as failures, so the
  // run completes without an error.
  auto done = workflows::judge_run(
      {node("a", S::kCompleted), node("b", S::kSkipped),
       node("c", S::kCacheHit), node("d", S::kCompensationFailed)});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, WorkflowRunState::kCompleted);
  EXPECT_EQ(done->error, std::nullopt);
  // "First" goes by completion time, not list position: 3 comes before 9, so "early" wins although
  // "late" is listed first. The node with neither time nor error must not displace it.
  auto failed = workflows::judge_run({node("z", S::kFailed, "late", 9),
                                      node("y", S::kFailed, "early", 3),
                                      node("x", S::kFailed, std::nullopt)});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, WorkflowRunState::kFailed);
  EXPECT_EQ(failed->error, "early");
  // Empty runs complete.
  EXPECT_EQ(workflows::judge_run({})->state, WorkflowRunState::kCompleted);
}

TEST(WorkflowJobLink, ReadersTakeOnlyObjectsWithBothStrings) {
  // The quote in the run id checks that the writer escapes it and the reader restores it.
  const std::string linked = workflows::workflow_job_metadata("r\"1", "n");
  auto link = workflows::read_job_link(linked);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->run_id, "r\"1");
  EXPECT_EQ(link->node_name, "n");
  // The last two are valid objects: one has a number for the run id, the other lacks the node
  // name. Neither may yield a partly filled link.
  for (const char* bad : {"", "{}", "not json", "[1]",
                          "{\"workflow_run_id\":1,"
                          "\"workflow_node_name\":\"n\"}",
                          "{\"workflow_run_id\":\"r\"}"}) {
    EXPECT_FALSE(workflows::read_job_link(std::string(bad))) << bad;
  }
  EXPECT_FALSE(workflows::read_job_link(std::nullopt));
}

}  // namespace
}  // namespace tovrin::testing_util
