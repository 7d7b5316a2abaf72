// SPDX-License-Identifier: Apache-2.0
#include "python/worker/workflow_outcomes.h"

#include "core/log.h"
#include "workflows/ops/node_outcomes.h"

namespace tovrin::py::worker {

void WorkflowOutcomes::report(
    const std::vector<Result<scheduler::ResultOutcome>>& handled) const {
  using scheduler::OutcomeKind;
  const workflows::WorkflowContext ctx{queue_, *store_, ns_};
  for (const Result<scheduler::ResultOutcome>& item : handled) {
    if (!item.ok()) continue;
    const scheduler::ResultOutcome& o = item.value();
    if (!o.maybe_workflow_step) continue;
    bool succeeded = false;
    std::optional<std::string> error;
    switch (o.kind) {
      case OutcomeKind::kCompleted:
        succeeded = true;
        break;
      case OutcomeKind::kDead:
        error = o.error;
        break;
      case OutcomeKind::kCancelled:
        error = "cancelled";
        break;
      default:
        continue;
    }
    Result<workflows::NodeOutcome> recorded = workflows::record_node_outcome(
        ctx, o.job_id, succeeded, error, false, std::nullopt);
    if (!recorded.ok()) {
      TOVRIN_LOG_WARN(workflows::kOpsTarget,
                      "[tovrin] workflow outcome of job " + o.job_id +
                          " not recorded: " + recorded.error().message());
    }
  }
}

}  // namespace tovrin::py::worker
