// SPDX-License-Identifier: Apache-2.0
#include "python/worker/workflow_outcomes.h"

#include "core/log.h"
#include "workflows/ops/node_outcomes.h"

namespace tovrin::py::worker {

namespace {

struct Ended {
  const scheduler::ResultOutcome* outcome;
  bool succeeded;
  std::optional<std::string> error;
};

}  // namespace

void WorkflowOutcomes::report(
    const std::vector<Result<scheduler::ResultOutcome>>& handled) const {
  using scheduler::OutcomeKind;
  const workflows::WorkflowContext ctx{queue_, *store_, ns_};
  std::vector<Ended> ended;
  std::vector<std::string> ids;
  for (const Result<scheduler::ResultOutcome>& item : handled) {
    if (!item.ok()) continue;
    const scheduler::ResultOutcome& o = item.value();
    // Jobs whose metadata cannot name a workflow node need no read.
    if (!o.maybe_workflow_step) continue;
    switch (o.kind) {
      case OutcomeKind::kCompleted:
        ended.push_back({&o, true, std::nullopt});
        break;
      case OutcomeKind::kDead:
        ended.push_back({&o, false, o.error});
        break;
      case OutcomeKind::kCancelled:
        ended.push_back({&o, false, "cancelled"});
        break;
      default:
        continue;
    }
    ids.push_back(o.job_id);
  }
  if (ended.empty()) return;
  // Most jobs belong to no workflow: their documents are read together
  // first, and only linked jobs go on to the node. When that read fails,
  // every job takes the full path, which reports its own error.
  Result<std::vector<std::optional<Job>>> jobs = queue_->get_jobs(ids, ns_);
  const bool screened = jobs.ok() && jobs.value().size() == ended.size();
  for (std::size_t i = 0; i < ended.size(); ++i) {
    if (screened) {
      const std::optional<Job>& job = jobs.value()[i];
      if (!job || !workflows::read_job_link(job->metadata)) continue;
    }
    const Ended& e = ended[i];
    Result<workflows::NodeOutcome> recorded = workflows::record_node_outcome(
        ctx, e.outcome->job_id, e.succeeded, e.error, false, std::nullopt);
    if (!recorded.ok()) {
      TOVRIN_LOG_WARN(workflows::kOpsTarget,
                      "[tovrin] workflow outcome of job " + e.outcome->job_id +
                          " not recorded: " + recorded.error().message());
    }
  }
}

}  // namespace tovrin::py::worker
