// SPDX-License-Identifier: Apache-2.0
// Run submission: one workflow submission turned into stored state. The
// graph is loaded and ordered, every step is checked to be covered, the
// definition is registered (or the stored one reused), then the run, one
// node per step and one job per step that runs now, with dependencies on
// the jobs of its predecessors, so the ordinary scheduler runs the steps in
// graph order.
//
// Each node is created before its job is enqueued and the job id linked
// after, so an outcome that arrives at once always finds its node. A
// submission that fails while creating nodes and jobs cancels the jobs it
// enqueued, skips the pending nodes it created and marks the run failed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/storage/storage.h"
#include "workflows/step_metadata.h"
#include "workflows/store/store.h"

namespace tovrin::workflows {

struct WorkflowSubmission {
  std::string name;
  std::int32_t version = 0;
  Bytes dag_bytes;  // the graph document
  StepMetadataMap step_metadata;
  std::unordered_map<std::string, Bytes> node_payloads;
  std::string queue_default;
  std::optional<std::string> params;
  std::set<std::string, std::less<>> deferred_node_names;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::unordered_map<std::string, std::string> cache_hit_nodes;  // name: hash
  std::int32_t default_max_retries = 0;
  std::int64_t default_timeout_ms = 0;
  std::int32_t default_priority = 0;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
};

// One step of the graph in topological order, with the from names of the
// edges into it in document order (a parallel edge repeats its name).
struct OrderedStep {
  std::string name;
  std::vector<std::string> predecessors;
};

// Why a submission failed: refused by a check (Python raises ValueError
// with the text) or a core error (RuntimeError with its text).
class SubmitError {
 public:
  static SubmitError refused(std::string text) {
    return SubmitError(std::move(text), std::nullopt);
  }
  static SubmitError core(CoreError error) {
    std::string text = error.message();
    return SubmitError(std::move(text), std::move(error));
  }
  bool is_refused() const { return !core_.has_value(); }
  const std::string& text() const { return text_; }
  // REQUIRES: !is_refused().
  const CoreError& core_error() const { return *core_; }

 private:
  SubmitError(std::string text, std::optional<CoreError> core)
      : text_(std::move(text)), core_(std::move(core)) {}
  std::string text_;
  std::optional<CoreError> core_;
};

struct Submitted {
  std::string run_id;
  std::string definition_id;
};

using SubmitResult = std::variant<Submitted, SubmitError>;

// The steps of the graph document in topological order. Every failure is a
// serialization error: "workflow DAG is not valid UTF-8: ...", "failed to
// deserialize workflow DAG: ...", "failed to build DAG: ..." or
// "topological sort failed: ...".
Result<std::vector<OrderedStep>> load_workflow_dag(const Bytes& dag_bytes);

// The job-to-node link of a workflow job's metadata:
// {"workflow_node_name":"<node>","workflow_run_id":"<run>"}.
std::string workflow_job_metadata(std::string_view run_id,
                                  std::string_view node_name);

// Submits on the caller's thread. `queue` enqueues (and, on failure,
// cancels) the step jobs; `store` holds definitions, runs and nodes.
// Graph and coverage failures happen before anything is stored.
SubmitResult submit_workflow(const storage::Storage& queue,
                             const WorkflowStore& store,
                             const WorkflowSubmission& submission);

}  // namespace tovrin::workflows
