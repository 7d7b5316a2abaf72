// SPDX-License-Identifier: Apache-2.0
#include <unordered_set>

#include "core/clock.h"
#include "core/log.h"
#include "workflows/ops/run_control.h"
#include "workflows/states.h"

namespace tovrin::workflows {

// Cancels a run and the unfinished runs below it, walking them depth first from an explicit stack.
// Each run is moved to cancelled before its nodes are read; then its pending nodes are skipped and
// its children stacked. A store error on the cancel or the node read ends the walk with that
// error, while a failed child lookup is only logged.
Status cancel_run(const WorkflowContext& ctx, const std::string& run_id) {
  const std::int64_t now = now_ms();
  std::vector<std::string> work{run_id};
  std::unordered_set<std::string> visited;
  while (!work.empty()) {
    std::string id = std::move(work.back());
    work.pop_back();
    // An id can be stacked twice before it is popped, so the check at the push is not enough.
    if (!visited.insert(id).second) continue;
    // Cancel first: a run that ended meanwhile (or before) stays as it is.
    TOVRIN_ASSIGN_OR_RETURN(
        bool cancelled, ctx.store.finish_run(id, WorkflowRunState::kCancelled,
                                             std::nullopt, now));
    if (!cancelled) continue;
    TOVRIN_ASSIGN_OR_RETURN(std::vector<WorkflowNode> nodes,
                            ctx.store.get_nodes(id));
    cascade_skip_pending(ctx, id, nodes);
    Result<std::vector<WorkflowRun>> children =
        ctx.store.get_child_workflow_runs(id);
    if (!children.ok()) {
      TOVRIN_LOG_WARN(kOpsLifecycleTarget, "[tovrin] get_child_workflow_runs(" +
                                               id + ") failed during cancel: " +
                                               children.error().message());
      continue;
    }
    for (const WorkflowRun& child : *children) {
      if (is_finished(child.state) || visited.contains(child.id)) continue;
      work.push_back(child.id);
    }
  }
  return ok_status();
}

}  // namespace tovrin::workflows
