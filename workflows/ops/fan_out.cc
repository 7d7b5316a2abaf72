// SPDX-License-Identifier: Apache-2.0
// Fan-out, fan-in and deferred jobs.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.h"
#include "core/job.h"
#include "core/uuid7.h"
#include "workflows/ops/run_control.h"
#include "workflows/states.h"
#include "workflows/store/submission.h"
#include "workflows/workflow_error.h"

namespace tovrin::workflows {

namespace {

// Adds child nodes and their jobs under a parent node, later settles the parent from the
// children's statuses, and gives a single node its job on demand. expand_fan_out writes the nodes,
// then the count, then the jobs, so a repeated call can carry on from what is stored.
// check_fan_out_completion reads children back by name prefix and returns a result only when its
// own store call settled the parent. create_deferred_job goes the other way round: the job first,
// then its id on the node.
Status require_run(const WorkflowStore& store, const std::string& run_id) {
  TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowRun> run,
                          store.get_run(run_id));
  if (!run) return run_not_found(run_id);
  return ok_status();
}

// Leaves the job id unset: expand_fan_out fills in the id its node already names, while
// create_deferred_job takes the one enqueue returns. The metadata carries the run and node names
// that read_job_link later needs to trace the job back to its node.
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

// Returns job ids in the order of child_names. child_payloads is indexed in step with the names,
// so it needs at least as many entries.
Result<std::vector<std::string>> expand_fan_out(
    const WorkflowContext& ctx, const std::string& run_id,
    const std::string& parent, const std::vector<std::string>& child_names,
    const std::vector<Bytes>& child_payloads, const NodeJobOptions& options) {
  TOVRIN_TRY(require_run(ctx.store, run_id));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowNode> parent_node,
                          ctx.store.get_node(run_id, parent));
  if (!parent_node) return node_not_found(run_id, parent);
  const std::int64_t now = now_ms();
  if (child_names.empty()) {
    // An empty list after an earlier call recorded a non-zero count changes nothing; the parent
    // still waits for those children.
    if (parent_node->fan_out_count.value_or(0) != 0) {
      return std::vector<std::string>();
    }
    // Through running to completed; a retry after a failure in between
    // finds the count and completes the parent still in flight.
    if (!parent_node->fan_out_count) {
      TOVRIN_TRY(ctx.store.set_node_fan_out_count(run_id, parent, 0));
    }
    TOVRIN_TRY(ctx.store.finalize_fan_out_parent(run_id, parent, true,
                                                 std::nullopt, now));
    return std::vector<std::string>();
  }

  // The children an earlier call stored already, by name.
  const std::string prefix = parent + "[";
  // With parent "p", the names "p[0]" and "p[1]" need only the prefix lookup. One name without the
  // prefix forces a read of the whole run, or its stored node would be missed and created again.
  const bool prefixed = std::ranges::all_of(
      child_names, [&](const std::string& n) { return n.starts_with(prefix); });
  TOVRIN_ASSIGN_OR_RETURN(std::vector<WorkflowNode> stored,
                          prefixed
                              ? ctx.store.get_nodes_by_prefix(run_id, prefix)
                              : ctx.store.get_nodes(run_id));
  std::unordered_map<std::string, WorkflowNode> children;
  for (WorkflowNode& n : stored) {
    children.emplace(n.node_name, std::move(n));
  }

  // Each new child names its job before the job exists, so an outcome
  // always finds its node and a retry can tell a job that was stored from
  // one that was not.
  std::vector<WorkflowNode> fresh;
  // Job ids that a node names but the queue does not hold yet; the last loop enqueues exactly
  // these.
  std::unordered_set<std::string> unstored_jobs;
  for (const std::string& name : child_names) {
    if (children.contains(name)) continue;
    WorkflowNode node;
    node.id = new_uuid_v7();
    node.run_id = run_id;
    node.node_name = name;
    node.job_id = new_uuid_v7();
    node.status = WorkflowNodeStatus::kPending;
    unstored_jobs.insert(*node.job_id);
    fresh.push_back(node);
    children.emplace(name, std::move(node));
  }
  if (!fresh.empty()) TOVRIN_TRY(ctx.store.create_nodes(fresh));
  // Set only when absent, so a retry keeps the count of the first call.
  if (!parent_node->fan_out_count) {
    TOVRIN_TRY(ctx.store.set_node_fan_out_count(
        run_id, parent, static_cast<std::int32_t>(child_names.size())));
  }

  // Children stored by an earlier call that are still pending: their job
  // may never have been stored.
  std::vector<std::string> earlier;
  // Say p[0] was stored by an earlier call that stopped before its enqueue, and p[1] is new. The
  // id of p[1] joined the set above; p[0] is looked up here, is not found and joins it too, so
  // both get enqueued.
  for (const std::string& name : child_names) {
    const WorkflowNode& node = children.at(name);
    if (node.status == WorkflowNodeStatus::kPending && node.job_id &&
        !unstored_jobs.contains(*node.job_id)) {
      earlier.push_back(*node.job_id);
    }
  }
  if (!earlier.empty()) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<Job>> found,
                            ctx.queue->get_jobs(earlier, ctx.ns));
    // Results are matched to the ids by position, an empty entry meaning that no such job is
    // stored.
    for (std::size_t i = 0; i < earlier.size(); ++i) {
      if (!found[i]) unstored_jobs.insert(earlier[i]);
    }
  }

  std::vector<std::string> ids;
  ids.reserve(child_names.size());
  for (std::size_t i = 0; i < child_names.size(); ++i) {
    WorkflowNode& node = children.at(child_names[i]);
    if (node.status == WorkflowNodeStatus::kPending && !node.job_id) {
      // A pending child with no job named (stored before children named
      // their jobs first): name one now, before it exists.
      const std::string id = new_uuid_v7();
      TOVRIN_TRY(ctx.store.set_node_job_id(run_id, node.node_name, id));
      node.job_id = id;
      unstored_jobs.insert(id);
    }
    // A child past pending that names no job adds no id, so the result can be shorter than
    // child_names.
    if (!node.job_id) continue;
    // Erasing tests and clears in one step: a name listed twice enqueues its job once, though its
    // id is returned twice.
    if (unstored_jobs.erase(*node.job_id) != 0) {
      NewJob request =
          node_job(ctx, options, run_id, node.node_name, child_payloads[i], now);
      request.id = *node.job_id;
      TOVRIN_TRY(ctx.queue->enqueue(std::move(request)));
    }
    ids.push_back(*node.job_id);
  }
  return ids;
}

// Empty when there are no children, when one is not final yet, or when this call did not settle
// the parent. Otherwise it holds whether the fan-out succeeded and the children's job ids.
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
    // Only a failed child counts against the parent; any other final status leaves the result a
    // success.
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
  // A repeated call returns the job already named and ignores the payload and options passed this
  // time.
  if (node->job_id) return *node->job_id;
  TOVRIN_ASSIGN_OR_RETURN(
      Job job, ctx.queue->enqueue(node_job(ctx, options, run_id, node_name,
                                           payload, now_ms())));
  TOVRIN_TRY(ctx.store.set_node_job_id(run_id, node_name, job.id));
  return job.id;
}

}  // namespace tovrin::workflows
