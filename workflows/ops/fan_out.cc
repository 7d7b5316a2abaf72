// SPDX-License-Identifier: Apache-2.0
// Fan-out, fan-in and deferred jobs.
#include <unordered_map>

#include "core/clock.h"
#include "core/job.h"
#include "core/uuid7.h"
#include "workflows/ops/run_control.h"
#include "workflows/store/submission.h"
#include "workflows/workflow_error.h"

namespace tovrin::workflows {

namespace {

Status require_run(const WorkflowStore& store, const std::string& run_id) {
  TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowRun> run,
                          store.get_run(run_id));
  if (!run) return run_not_found(run_id);
  return ok_status();
}

NewJob node_job(const WorkflowContext& ctx, const NodeJobOptions& o,
                const std::string& run_id, const std::string& node_name,
                Bytes payload, std::int64_t now) {
  NewJob request;
  request.task_name = o.task_name;
  request.queue = o.queue;
  request.payload = std::move(payload);
  request.priority = o.priority;
  request.max_retries = o.max_retries;
  request.timeout_ms = o.timeout_ms;
  request.scheduled_at = now;
  request.metadata = workflow_job_metadata(run_id, node_name);
  request.namespace_ = ctx.ns;
  request.result_ttl_ms = o.result_ttl_ms;
  return request;
}

}  // namespace

Result<std::vector<std::string>> expand_fan_out(
    const WorkflowContext& ctx, const std::string& run_id,
    const std::string& parent, const std::vector<std::string>& child_names,
    const std::vector<Bytes>& child_payloads, const NodeJobOptions& options) {
  TOVRIN_TRY(require_run(ctx.store, run_id));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowNode> parent_node,
                          ctx.store.get_node(run_id, parent));
  if (!parent_node) return node_not_found(run_id, parent);
  if (parent_node->fan_out_count) {
    // Expanded before: hand back what exists, create nothing.
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<WorkflowNode> children,
        ctx.store.get_nodes_by_prefix(run_id, parent + "["));
    std::unordered_map<std::string, std::string> by_name;
    for (WorkflowNode& c : children) {
      if (c.job_id) by_name.emplace(c.node_name, std::move(*c.job_id));
    }
    std::vector<std::string> ids;
    for (const std::string& name : child_names) {
      auto it = by_name.find(name);
      if (it != by_name.end()) ids.push_back(it->second);
    }
    return ids;
  }
  const std::int64_t now = now_ms();
  if (child_names.empty()) {
    TOVRIN_TRY(ctx.store.set_node_fan_out_count(run_id, parent, 0));
    TOVRIN_TRY(ctx.store.set_node_completed(run_id, parent, now, std::nullopt));
    return std::vector<std::string>();
  }
  std::vector<WorkflowNode> nodes;
  nodes.reserve(child_names.size());
  for (const std::string& name : child_names) {
    WorkflowNode node;
    node.id = new_uuid_v7();
    node.run_id = run_id;
    node.node_name = name;
    node.status = WorkflowNodeStatus::kPending;
    nodes.push_back(std::move(node));
  }
  // The nodes first, so a child's outcome always finds its node.
  TOVRIN_TRY(ctx.store.create_nodes(nodes));
  TOVRIN_TRY(ctx.store.set_node_fan_out_count(
      run_id, parent, static_cast<std::int32_t>(child_names.size())));
  std::vector<std::string> ids;
  ids.reserve(child_names.size());
  for (std::size_t i = 0; i < child_names.size(); ++i) {
    TOVRIN_ASSIGN_OR_RETURN(Job job, ctx.queue->enqueue(node_job(
                                         ctx, options, run_id, child_names[i],
                                         child_payloads[i], now)));
    TOVRIN_TRY(ctx.store.set_node_job_id(run_id, child_names[i], job.id));
    ids.push_back(std::move(job.id));
  }
  return ids;
}

Result<std::optional<std::pair<bool, std::vector<std::string>>>>
check_fan_out_completion(const WorkflowStore& store, const std::string& run_id,
                         const std::string& parent) {
  using Out = std::optional<std::pair<bool, std::vector<std::string>>>;
  TOVRIN_ASSIGN_OR_RETURN(std::vector<WorkflowNode> children,
                          store.get_nodes_by_prefix(run_id, parent + "["));
  if (children.empty()) return Out();
  bool all_succeeded = true;
  std::vector<std::string> ids;
  for (const WorkflowNode& c : children) {
    if (!is_final(c.status)) return Out();
    if (c.status == WorkflowNodeStatus::kFailed) all_succeeded = false;
    if (c.job_id) ids.push_back(*c.job_id);
  }
  const std::optional<std::string> error =
      all_succeeded ? std::nullopt
                    : std::optional<std::string>("fan-out child failed");
  TOVRIN_ASSIGN_OR_RETURN(
      bool won, store.finalize_fan_out_parent(run_id, parent, all_succeeded,
                                              error, now_ms()));
  if (!won) return Out();
  return Out(std::pair(all_succeeded, std::move(ids)));
}

Result<std::string> create_deferred_job(const WorkflowContext& ctx,
                                        const std::string& run_id,
                                        const std::string& node_name,
                                        const Bytes& payload,
                                        const NodeJobOptions& options) {
  TOVRIN_TRY(require_run(ctx.store, run_id));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowNode> node,
                          ctx.store.get_node(run_id, node_name));
  if (!node) return node_not_found(run_id, node_name);
  if (node->job_id) return *node->job_id;
  TOVRIN_ASSIGN_OR_RETURN(
      Job job, ctx.queue->enqueue(node_job(ctx, options, run_id, node_name,
                                           payload, now_ms())));
  TOVRIN_TRY(ctx.store.set_node_job_id(run_id, node_name, job.id));
  return job.id;
}

}  // namespace tovrin::workflows
