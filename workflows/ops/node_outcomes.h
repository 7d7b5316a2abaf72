// SPDX-License-Identifier: Apache-2.0
// Node outcomes and run finalisation: a finished job's outcome reaches its
// node through the job-to-node link in the job's metadata; a failure skips
// the run's pending nodes (unless the caller drives skips itself); a run
// whose nodes have all ended is finalised once, by a compare-and-set, so
// racing reporters never finalise it twice and a cancelled run stays
// cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/storage/storage.h"
#include "workflows/records.h"
#include "workflows/states.h"
#include "workflows/store/store.h"

namespace tovrin::workflows {

inline constexpr const char* kOpsTarget = "_tovrin::py_queue::workflow_ops";
inline constexpr const char* kOpsNodesTarget =
    "_tovrin::py_queue::workflow_ops::nodes";
inline constexpr const char* kOpsLifecycleTarget =
    "_tovrin::py_queue::workflow_ops::lifecycle";

// The queue's storage (jobs) and the workflow store, with the queue's
// namespace for the job calls.
struct WorkflowContext {
  const storage::Storage& queue;
  const WorkflowStore& store;
  const std::optional<std::string>& ns;
};

struct JobLink {
  std::string run_id;
  std::string node_name;
};

// The link of a job's metadata; none when it is absent, not a JSON object,
// or either member is missing or not a string.
std::optional<JobLink> read_job_link(
    const std::optional<std::string>& metadata);

// Cancels the job of each pending node of `nodes` (of run `run_id`) and
// marks the node skipped, but only when the job is really gone: cancelled
// now or before, or never created. A node whose job already runs keeps its
// status, so that job's own outcome still reaches it. A cancellation that
// fails is logged and the node is still skipped; a skip that fails is
// logged and the node stays pending. Cannot fail.
void cascade_skip_pending(const WorkflowContext& ctx, const std::string& run_id,
                          const std::vector<WorkflowNode>& nodes);
// Cancels the node's job: true when the job is gone (cancelled now or
// before, no longer stored, or the node has none), false when it runs or
// ran. Errors are the queue's.
Result<bool> cancel_node_job(const WorkflowContext& ctx,
                             const WorkflowNode& node);
// The run's final state when every node has ended: failed when any node
// failed, else completed; none while a node is still open. The error is
// the first failed node's error (by completion time, then name).
struct FinalVerdict {
  WorkflowRunState state;
  std::optional<std::string> error;
};
std::optional<FinalVerdict> judge_run(const std::vector<WorkflowNode>& nodes);

enum class OutcomeStatus { kJobNotFound, kNotLinked, kRecorded };

struct NodeOutcome {
  OutcomeStatus status = OutcomeStatus::kNotLinked;
  std::string run_id;
  std::string node_name;
  // "completed" or "failed" when this call finalised the run.
  std::optional<WorkflowRunState> finalised;
};

// Records the outcome of job `job_id`. A job that is not (or no longer)
// its node's job changes nothing and reports kNotLinked.
Result<NodeOutcome> record_node_outcome(
    const WorkflowContext& ctx, const std::string& job_id, bool succeeded,
    const std::optional<std::string>& error, bool skip_cascade,
    const std::optional<std::string>& result_hash);
// Finalises the run when every node has ended; the state this call wrote,
// none when a node is still open or the run was already final. A run that
// does not exist (in the namespace) is "workflow run not found: {run}".
Result<std::optional<WorkflowRunState>> finalize_run_if_terminal(
    const WorkflowStore& store, const std::string& run_id);
}  // namespace tovrin::workflows
