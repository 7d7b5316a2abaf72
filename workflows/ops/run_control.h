// SPDX-License-Identifier: Apache-2.0
// The tracker's run and node controls: cancelling a run with its unfinished
// sub-workflow runs, fan-out and fan-in, deferred jobs and gates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "workflows/ops/node_outcomes.h"

namespace tovrin::workflows {

inline constexpr std::size_t kMaxFanOut = 10000;

// Cancels `run_id` and, walking down iteratively with a visited set, every
// sub-workflow run that has not ended: pending nodes skipped (their jobs
// cancelled), runs cancelled with completed_at. A run that already ended
// changes nothing, and neither do its children.
Status cancel_run(const WorkflowContext& ctx, const std::string& run_id);

// The job options of the jobs created for fan-out children and deferred
// nodes.
struct NodeJobOptions {
  std::string task_name;
  std::string queue;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::int32_t priority = 0;
  std::optional<std::int64_t> result_ttl_ms;
};

// Creates the children of a fan-out parent: the nodes, all or none, each
// naming the id its job will get; then the parent's count (the parent goes
// running); then each child's job under that id. A failure part-way leaves
// what was written, and a later call with the same names finishes exactly
// what is missing: children stored already are kept, the count is set once,
// and a pending child's job is enqueued only when no job has its id, so no
// child ever gets two jobs. No children: the parent completes at once. The
// job ids, in the order of the names.
Result<std::vector<std::string>> expand_fan_out(
    const WorkflowContext& ctx, const std::string& run_id,
    const std::string& parent, const std::vector<std::string>& child_names,
    const std::vector<Bytes>& child_payloads, const NodeJobOptions& options);

// When every child of `parent` has ended: finishes the parent once
// (whoever races) and gives (all succeeded, child job ids) to the one
// caller that did; none otherwise.
Result<std::optional<std::pair<bool, std::vector<std::string>>>>
check_fan_out_completion(const WorkflowStore& store, const std::string& run_id,
                         const std::string& parent);

// Creates the job of a deferred node; a node that has a job already keeps
// it and its id is given back.
Result<std::string> create_deferred_job(const WorkflowContext& ctx,
                                        const std::string& run_id,
                                        const std::string& node_name,
                                        const Bytes& payload,
                                        const NodeJobOptions& options);

// Approves (completed) or rejects (failed, "rejected" when no error) a gate
// node that is pending or waiting for approval, or a running node without
// a job (a sub-workflow parent settled by its child run's outcome); any
// other node is refused with "node '{}' in workflow run {} is {}, not an
// open gate".
Status resolve_gate(const WorkflowStore& store, const std::string& run_id,
                    const std::string& node_name, bool approved,
                    const std::optional<std::string>& error);

}  // namespace tovrin::workflows
