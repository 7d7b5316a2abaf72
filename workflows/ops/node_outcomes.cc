// SPDX-License-Identifier: Apache-2.0
#include "workflows/ops/node_outcomes.h"

#include <limits>

#include "core/clock.h"
#include "core/job.h"
#include "core/json/free_form.h"
#include "core/log.h"
#include "workflows/workflow_error.h"

namespace tovrin::workflows {

// Turns the end of a job into a node status and, once every node is final, into the end of the
// run. The link from job to node is read from the job's metadata; a job without one is left alone.
// record_node_outcome stores the status, skips pending nodes after a failure unless told not to,
// and then has judge_run decide over freshly read nodes. finalize_run_if_terminal makes the same
// decision without a job. Both report a final state only when finish_run says their call moved the
// run.
std::optional<JobLink> read_job_link(
    const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  const nlohmann::json doc = json::parse_free_form(*metadata);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto run = doc.find("workflow_run_id");
  auto node = doc.find("workflow_node_name");
  if (run == doc.end() || node == doc.end() || !run->is_string() ||
      !node->is_string()) {
    return std::nullopt;
  }
  return JobLink{run->get<std::string>(), node->get<std::string>()};
}

// True means the node has no job left to wait for and may be marked skipped; false means its job
// started or finished and must settle the node itself.
Result<bool> cancel_node_job(const WorkflowContext& ctx,
                             const WorkflowNode& node) {
  if (!node.job_id) return true;
  TOVRIN_ASSIGN_OR_RETURN(bool cancelled,
                          ctx.queue->cancel_job(*node.job_id, ctx.ns));
  if (cancelled) return true;
  // Not pending any more: gone only when it was cancelled already (a
  // dependency's cascade) or is no longer stored; a job that runs or ran
  // reports its own outcome.
  TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                          ctx.queue->get_job(*node.job_id, ctx.ns));
  return !job || job->status == JobStatus::kCancelled;
}

// Works from the statuses in the list passed in, so callers read the nodes just before. Failures
// are logged and the loop goes on, so one bad node does not keep the others from being skipped.
void cascade_skip_pending(const WorkflowContext& ctx, const std::string& run_id,
                          const std::vector<WorkflowNode>& nodes) {
  for (const WorkflowNode& node : nodes) {
    if (node.status != WorkflowNodeStatus::kPending) continue;
    Result<bool> gone = cancel_node_job(ctx, node);
    // An error can only come from a queue call, which is made only for a node that names a job, so
    // job_id has a value here.
    if (!gone.ok()) {
      // The node still ends skipped: a run must not wait on a job whose
      // cancellation could not be confirmed.
      TOVRIN_LOG_WARN(kOpsTarget, "[tovrin] cancel_job(" + *node.job_id +
                                      ") failed during cascade skip for run " +
                                      run_id + ": " + gone.error().message());
    } else if (!*gone) {
      continue;
    }
    Status marked = ctx.store.set_node_status(run_id, node.node_name,
                                              WorkflowNodeStatus::kSkipped);
    if (!marked.ok()) {
      TOVRIN_LOG_WARN(kOpsTarget, "[tovrin] skip node '" + node.node_name +
                                      "' failed for run " + run_id + ": " +
                                      marked.error().message());
    }
  }
}

// Gives no verdict while any node is open. An empty list counts as completed, as does a run whose
// final nodes include no failed one.
std::optional<FinalVerdict> judge_run(const std::vector<WorkflowNode>& nodes) {
  const WorkflowNode* first_failed = nullptr;
  for (const WorkflowNode& node : nodes) {
    if (!is_final(node.status)) return std::nullopt;
    if (node.status != WorkflowNodeStatus::kFailed) continue;
    // The earliest failure gives the run its error, ties go to the smaller name, and a node
    // without a completion time sorts last. Of "b" at 500, "a" at 500 and "c" with no time, "a" is
    // chosen.
    auto key = [](const WorkflowNode& n) {
      return std::pair(
          n.completed_at.value_or(std::numeric_limits<std::int64_t>::max()),
          n.node_name);
    };
    if (first_failed == nullptr || key(node) < key(*first_failed)) {
      first_failed = &node;
    }
  }
  if (first_failed == nullptr) {
    return FinalVerdict{WorkflowRunState::kCompleted, std::nullopt};
  }
  return FinalVerdict{WorkflowRunState::kFailed,
                      first_failed->error.value_or("failed")};
}

// Job not found and stale or unlinked jobs are reported through the returned status rather than as
// errors; a link to a node that does not exist is an error.
Result<NodeOutcome> record_node_outcome(
    const WorkflowContext& ctx, const std::string& job_id, bool succeeded,
    const std::optional<std::string>& error, bool skip_cascade,
    const std::optional<std::string>& result_hash) {
  NodeOutcome out;
  TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                          ctx.queue->get_job(job_id, ctx.ns));
  if (!job) {
    out.status = OutcomeStatus::kJobNotFound;
    return out;
  }
  std::optional<JobLink> link = read_job_link(job->metadata);
  if (!link) return out;
  TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowNode> node,
                          ctx.store.get_node(link->run_id, link->node_name));
  if (!node) return node_not_found(link->run_id, link->node_name);
  // A job the node no longer names is stale. A node that names no job yet
  // is one whose job was enqueued an instant before its id was written on
  // it (fan-out children, deferred nodes): the outcome is its own.
  if (node->job_id && *node->job_id != job_id) return out;
  out.status = OutcomeStatus::kRecorded;
  out.run_id = link->run_id;
  out.node_name = link->node_name;

  const std::int64_t now = now_ms();
  if (succeeded) {
    TOVRIN_TRY(ctx.store.set_node_completed(out.run_id, out.node_name, now,
                                            result_hash));
  } else {
    TOVRIN_TRY(ctx.store.set_node_failed(out.run_id, out.node_name,
                                         error.value_or("failed")));
    // With skip_cascade set, pending nodes and their jobs are left as they are.
    if (!skip_cascade) {
      TOVRIN_ASSIGN_OR_RETURN(std::vector<WorkflowNode> nodes,
                              ctx.store.get_nodes(out.run_id));
      cascade_skip_pending(ctx, out.run_id, nodes);
    }
  }
  // Read again, because the writes above changed this node and perhaps others; the list loaded for
  // the cascade still shows skipped nodes as pending.
  TOVRIN_ASSIGN_OR_RETURN(std::vector<WorkflowNode> nodes,
                          ctx.store.get_nodes(out.run_id));
  std::optional<FinalVerdict> verdict = judge_run(nodes);
  if (!verdict) return out;
  TOVRIN_ASSIGN_OR_RETURN(
      bool moved,
      ctx.store.finish_run(out.run_id, verdict->state, verdict->error, now));
  // Left unset when the run had already been ended elsewhere, so that a caller does not act on the
  // same ending twice.
  if (moved) out.finalised = verdict->state;
  return out;
}

// An empty result covers both a run with open nodes and one this call did not move; only a missing
// run or a store failure is an error.
Result<std::optional<WorkflowRunState>> finalize_run_if_terminal(
    const WorkflowStore& store, const std::string& run_id) {
  TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowRun> run,
                          store.get_run(run_id));
  if (!run) return run_not_found(run_id);
  TOVRIN_ASSIGN_OR_RETURN(std::vector<WorkflowNode> nodes,
                          store.get_nodes(run_id));
  std::optional<FinalVerdict> verdict = judge_run(nodes);
  if (!verdict) return std::optional<WorkflowRunState>();
  TOVRIN_ASSIGN_OR_RETURN(
      bool moved,
      store.finish_run(run_id, verdict->state, verdict->error, now_ms()));
  if (!moved) return std::optional<WorkflowRunState>();
  return std::optional<WorkflowRunState>(verdict->state);
}

}  // namespace tovrin::workflows
