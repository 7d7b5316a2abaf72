// SPDX-License-Identifier: Apache-2.0
// A fan-out whose expansion fails part-way, on every backend. The fault
// falls on every step of the expansion in turn (on SQL every statement,
// before it runs or with its outcome lost after it ran; on Redis every
// workflow-store operation, and every job enqueue before or after it is
// stored); then a retry with the same children and good options must give
// every child exactly one job, and the run must complete. Among the faults
// are the three that used to leave a run stuck for good: at the first
// child's job, at a middle child's job, and between storing the children
// and setting the parent's count.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/storage/redis_backend/backend.h"
#include "tests/cpp/fault_injection.h"
#include "tests/cpp/forwarding_backend.h"
#include "tests/cpp/storage_fixture.h"
#include "workflows/ops/node_outcomes.h"
#include "workflows/ops/run_control.h"
#include "workflows/store/redis_store.h"
#include "workflows/store/store.h"

namespace tovrin::testing_util {
namespace {

using workflows::WorkflowNode;
using workflows::WorkflowNodeStatus;
using workflows::WorkflowRun;
using workflows::WorkflowRunState;
using workflows::WorkflowStorePtr;

// The queue's job calls the workflow layer makes, each enqueue a step of
// the plan ("enqueue"). Everything else is the inner backend's.
class PlannedEnqueues final : public storage::test_support::ForwardingBackend {
 public:
  // `plan` outlives the wrapper.
  PlannedEnqueues(std::shared_ptr<const storage::Backend> inner,
                  FaultPlan& plan)
      : ForwardingBackend(storage::Storage(std::move(inner))), plan_(plan) {}

  Result<Job> enqueue(NewJob request) const override {
    return guarded<Result<Job>>(plan_, "enqueue", [&] {
      return inner()->enqueue(std::move(request));
    });
  }

 private:
  FaultPlan& plan_;
};

// What a failed expansion left behind, read without faults.
struct LeftBehind {
  std::size_t nodes = 0;
  std::size_t jobs = 0;
  bool counted = false;
};

class FanOutFaultTest : public StorageTest {
 protected:
  FanOutFaultTest() { with_faults_ = true; }

  void SetUp() override {
    StorageTest::SetUp();
    TOVRIN_RETURN_IF_NOT_OPEN();
    auto opened = workflows::open_workflow_store(storage(), std::nullopt,
                                                 /*migrate=*/true);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    clean_store_ = std::move(opened).value();
    if (!is_redis()) {
      // The statement seam covers the store and the enqueues alike.
      faulty_store_ = clean_store_;
      faulty_queue_.emplace(storage());
      return;
    }
    // Redis has no statement seam: the store's own test hook and the
    // enqueue wrapper put its operations under the same plan.
    FaultPlan* plan = &faults();
    auto redis = std::make_shared<workflows::RedisWorkflowStore>(
        std::dynamic_pointer_cast<const storage::redis_backend::RedisBackend>(
            storage().shared()),
        std::nullopt);
    redis->TEST_set_fault([plan]() -> Status {
      std::optional<FaultPlan::Injection> fault =
          plan->on_statement("workflow store operation");
      if (fault) return std::move(fault->error);
      return ok_status();
    });
    faulty_store_ = std::move(redis);
    faulty_queue_.emplace(
        std::make_shared<PlannedEnqueues>(storage().shared(), *plan));
  }

  // A run whose only node is the deferred fan-out parent "p".
  void new_run(const std::string& run_id) {
    WorkflowRun run;
    run.id = run_id;
    run.definition_id = "def";
    run.state = WorkflowRunState::kRunning;
    MUST(clean_store_->create_run(run));
    WorkflowNode parent;
    parent.id = run_id + "/p";
    parent.run_id = run_id;
    parent.node_name = "p";
    parent.status = WorkflowNodeStatus::kPending;
    MUST(clean_store_->create_node(parent));
  }

  Result<std::vector<std::string>> expand(bool faulty,
                                          const std::string& run_id,
                                          const std::string& queue) {
    const std::optional<std::string> ns;
    const workflows::WorkflowContext ctx{
        faulty ? *faulty_queue_ : storage(),
        faulty ? *faulty_store_ : *clean_store_, ns};
    workflows::NodeJobOptions o;
    o.task_name = "child";
    o.queue = queue;
    o.timeout_ms = 1000;
    std::vector<Bytes> payloads;
    for (const std::string& name : kChildren) {
      payloads.emplace_back(name.begin(), name.end());
    }
    return workflows::expand_fan_out(ctx, run_id, "p", kChildren, payloads, o);
  }

  Result<LeftBehind> left_behind(const std::string& run_id) const {
    LeftBehind out;
    TOVRIN_ASSIGN_OR_RETURN(std::vector<WorkflowNode> children,
                            clean_store_->get_nodes_by_prefix(run_id, "p["));
    out.nodes = children.size();
    std::vector<std::string> ids;
    for (const WorkflowNode& c : children) {
      if (c.job_id) ids.push_back(*c.job_id);
    }
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<Job>> jobs,
                            db().get_jobs(ids, std::nullopt));
    out.jobs = static_cast<std::size_t>(std::ranges::count_if(
        jobs, [](const std::optional<Job>& j) { return j.has_value(); }));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowNode> parent,
                            clean_store_->get_node(run_id, "p"));
    out.counted = parent && parent->fan_out_count.has_value();
    return out;
  }

  // The retry's promise: every child has one job, its own, and once they
  // have all run the parent and the run complete.
  void expect_retry_completes(const std::string& run_id,
                              const std::string& queue) {
    const std::vector<std::string> ids = MUST(expand(false, run_id, queue));
    ASSERT_EQ(ids.size(), kChildren.size());
    std::vector<WorkflowNode> children =
        MUST(clean_store_->get_nodes_by_prefix(run_id, "p["));
    ASSERT_EQ(children.size(), kChildren.size());
    for (std::size_t i = 0; i < kChildren.size(); ++i) {
      EXPECT_EQ(MUST(clean_store_->get_node(run_id, kChildren[i]))->job_id,
                ids[i]);
    }
    std::optional<WorkflowNode> parent =
        MUST(clean_store_->get_node(run_id, "p"));
    EXPECT_EQ(parent->fan_out_count, static_cast<std::int32_t>(ids.size()));

    // Every job the queue holds for the run: one per child.
    std::vector<std::string> ran;
    const std::optional<std::string> ns;
    const workflows::WorkflowContext ctx{storage(), *clean_store_, ns};
    while (true) {
      Result<std::pair<Job, std::int64_t>> claimed = claim_next(queue);
      if (!claimed.ok()) break;
      const Job& job = claimed->first;
      std::optional<workflows::JobLink> link =
          workflows::read_job_link(job.metadata);
      ASSERT_TRUE(link.has_value());
      EXPECT_EQ(link->run_id, run_id);
      ran.push_back(link->node_name);
      EXPECT_EQ(std::string(job.payload.begin(), job.payload.end()),
                link->node_name);
      workflows::NodeOutcome outcome = MUST(workflows::record_node_outcome(
          ctx, job.id, true, std::nullopt, false, std::nullopt));
      EXPECT_EQ(outcome.status, workflows::OutcomeStatus::kRecorded);
    }
    std::ranges::sort(ran);
    EXPECT_EQ(ran, kChildren);

    auto fan_in = MUST(
        workflows::check_fan_out_completion(*clean_store_, run_id, "p"));
    ASSERT_TRUE(fan_in.has_value());
    EXPECT_TRUE(fan_in->first);
    EXPECT_EQ(std::set<std::string>(fan_in->second.begin(),
                                    fan_in->second.end()),
              std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(MUST(workflows::finalize_run_if_terminal(*clean_store_, run_id)),
              WorkflowRunState::kCompleted);
  }

  const std::vector<std::string> kChildren = {"p[0]", "p[1]", "p[2]",
                                              "p[3]"};
  WorkflowStorePtr clean_store_;
  WorkflowStorePtr faulty_store_;
  std::optional<storage::Storage> faulty_queue_;
};

TEST_P(FanOutFaultTest, ARetryAfterAFaultAnywhereCompletesTheRun) {
  bool first_child = false, middle_child = false, before_count = false;
  for (FaultTiming timing : {FaultTiming::kBefore, FaultTiming::kAfter}) {
    for (std::uint64_t n = 1;; ++n) {
      const std::string tag =
          (timing == FaultTiming::kBefore ? "before-" : "after-") +
          std::to_string(n);
      SCOPED_TRACE("fault " + tag);
      const std::string run_id = "run-" + tag;
      const std::string queue = "q-" + tag;
      new_run(run_id);
      FaultSpec spec;
      spec.nth = n;
      spec.timing = timing;
      faults().arm(spec);
      Result<std::vector<std::string>> first = expand(true, run_id, queue);
      const bool hit = faults().injected() != 0;
      faults().disarm();
      const bool failed = !first.ok();
      EXPECT_TRUE(hit || !failed) << "an expansion without a fault failed";
      if (hit && failed) {
        const LeftBehind left = MUST(left_behind(run_id));
        if (left.nodes == kChildren.size()) {
          first_child |= left.counted && left.jobs == 0;
          middle_child |= left.jobs > 0 && left.jobs < kChildren.size();
          before_count |= !left.counted;
        }
      }
      expect_retry_completes(run_id, queue);
      if (HasFatalFailure()) return;
      if (!hit) break;
      ASSERT_LT(n, 200u) << "the expansion never ran out of steps";
    }
  }
  EXPECT_TRUE(first_child);
  EXPECT_TRUE(middle_child);
  EXPECT_TRUE(before_count);
}

TOVRIN_ALL_BACKENDS(FanOutFaultTest);

}  // namespace
}  // namespace tovrin::testing_util
