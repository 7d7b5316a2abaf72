// SPDX-License-Identifier: Apache-2.0
// Approval gates, and the other nodes the tracker settles by hand: resolved
// only while open.
#include "core/clock.h"
#include "workflows/ops/run_control.h"
#include "workflows/workflow_error.h"

namespace tovrin::workflows {

Status resolve_gate(const WorkflowStore& store, const std::string& run_id,
                    const std::string& node_name, bool approved,
                    const std::optional<std::string>& error) {
  const std::int64_t now = now_ms();
  TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowNode> node,
                          store.get_node(run_id, node_name));
  if (!node) return node_not_found(run_id, node_name);
  // Open: a gate not yet resolved, or a node without a job that runs
  // outside the queue (a sub-workflow parent waiting on its child run).
  const bool open =
      node->status == WorkflowNodeStatus::kPending ||
      node->status == WorkflowNodeStatus::kWaitingApproval ||
      (node->status == WorkflowNodeStatus::kRunning && !node->job_id);
  if (!open) {
    return CoreError::plain("node '" + node_name + "' in workflow run " +
                            run_id + " is " + std::string(text(node->status)) +
                            ", not an open gate");
  }
  if (approved) {
    return store.set_node_completed(run_id, node_name, now, std::nullopt);
  }
  return store.set_node_failed(run_id, node_name, error.value_or("rejected"));
}

}  // namespace tovrin::workflows
