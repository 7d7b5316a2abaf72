// SPDX-License-Identifier: Apache-2.0
// The fail-fast skip under storage faults: a job cancellation that fails is
// logged and its node still ends skipped; a node skip that fails is logged
// and the node stays pending. Neither stops the cascade.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/job.h"
#include "tests/cpp/fault_injection.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/storage_fixture.h"
#include "workflows/ops/node_outcomes.h"
#include "workflows/store/store.h"

namespace tovrin::testing_util {
namespace {

using workflows::WorkflowNode;
using workflows::WorkflowNodeStatus;
using workflows::WorkflowRun;
using workflows::WorkflowRunState;

std::string code(JobStatus s) { return std::to_string(static_cast<int>(s)); }

class WorkflowCascadeFaultTest : public StorageFixture {
 protected:
  WorkflowCascadeFaultTest() { with_faults_ = true; }
  void SetUp() override { open_backend(storage::BackendKind::kSqlite); }

  // A pending node of run "r" whose job is pending too.
  WorkflowNode pending_node(const workflows::WorkflowStore& s,
                            const std::string& name) {
    Result<Job> job = put(request());
    EXPECT_TRUE(job.ok());
    WorkflowNode n;
    n.id = "r/" + name;
    n.run_id = "r";
    n.node_name = name;
    n.job_id = job.ok() ? job.value().id : "";
    n.status = WorkflowNodeStatus::kPending;
    Status made = s.create_node(n);
    EXPECT_TRUE(made.ok());
    return n;
  }

  static bool logged(const std::string& message) {
    for (const log::Record& r :
         LogCapture::get().with_target(workflows::kOpsTarget)) {
      if (r.message == message) return true;
    }
    return false;
  }
};

TEST_F(WorkflowCascadeFaultTest, FailuresAreLoggedAndPassedOver) {
  LogCapture::get();
  auto opened = workflows::open_workflow_store(storage(), std::nullopt,
                                               /*migrate=*/true);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const workflows::WorkflowStore& s = **opened;
  WorkflowRun run;
  run.id = "r";
  run.definition_id = "def";
  run.state = WorkflowRunState::kRunning;
  MUST(s.create_run(run));
  const WorkflowNode cancel_fails = pending_node(s, "a");
  const WorkflowNode skip_fails = pending_node(s, "b");
  const std::optional<std::string> ns;
  const workflows::WorkflowContext ctx{storage(), s, ns};
  const std::string error = injected_fault_error().message();

  // The cancellation's transaction cannot begin.
  faults().fail_nth_matching("BEGIN", 1);
  workflows::cascade_skip_pending(ctx, "r", {cancel_fails});
  faults().disarm();
  EXPECT_TRUE(logged("[tovrin] cancel_job(" + *cancel_fails.job_id +
                     ") failed during cascade skip for run r: " + error));
  EXPECT_EQ(MUST(s.get_node("r", "a"))->status, WorkflowNodeStatus::kSkipped);
  EXPECT_EQ(MUST(status_of(*cancel_fails.job_id)),
            "live:" + code(JobStatus::kPending));

  // The job is cancelled; writing the node's status fails.
  faults().fail_nth_matching("UPDATE workflow_nodes", 1);
  workflows::cascade_skip_pending(ctx, "r", {skip_fails});
  faults().disarm();
  EXPECT_TRUE(logged("[tovrin] skip node 'b' failed for run r: " + error));
  EXPECT_EQ(MUST(s.get_node("r", "b"))->status, WorkflowNodeStatus::kPending);
  EXPECT_EQ(MUST(status_of(*skip_fails.job_id)),
            "archived:" + code(JobStatus::kCancelled));
}

}  // namespace
}  // namespace tovrin::testing_util
