// SPDX-License-Identifier: Apache-2.0
// The worker's share of workflows: when a job that belongs to a workflow
// node ends (completed, dead or cancelled), its outcome is recorded on the
// node, a failure skips the run's pending nodes, and the run is finalised
// once every node has ended. Jobs without the workflow link pass through.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/scheduler/job_result.h"
#include "core/storage/storage.h"
#include "workflows/store/store.h"

namespace tovrin::py::worker {

class WorkflowOutcomes {
 public:
  WorkflowOutcomes(storage::Storage queue, std::optional<std::string> ns,
                   workflows::WorkflowStorePtr store)
      : queue_(std::move(queue)),
        ns_(std::move(ns)),
        store_(std::move(store)) {}

  // Records the workflow outcomes among `handled`; failures are logged.
  // Blocks on storage: call without the GIL. Cannot fail.
  void report(
      const std::vector<Result<scheduler::ResultOutcome>>& handled) const;

 private:
  storage::Storage queue_;
  std::optional<std::string> ns_;
  workflows::WorkflowStorePtr store_;
};

}  // namespace tovrin::py::worker
