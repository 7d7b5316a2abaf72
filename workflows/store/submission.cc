// SPDX-License-Identifier: Apache-2.0
// The submit core: graph, coverage, definition, run, nodes and jobs.
#include "workflows/store/submission.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.h"
#include "core/job.h"
#include "core/util/utf8.h"
#include "core/uuid7.h"
#include "dag/graph/dag.h"
#include "dag/graph/serialization.h"
#include "workflows/records.h"

namespace tovrin::workflows {

namespace {

// Turns a submission into a stored run whose steps are queued as jobs. Control passes from loading
// and ordering the graph, through the coverage check and the definition lookup, to the run and
// then its nodes and jobs, and the run leaves Pending only after the last step. The topological
// order carries the design: a step's predecessors already have job ids when its own job is built.
// What has been created so far is recorded along the way, so a failure midway can be undone before
// the run is marked failed.
std::string missing_payload(std::string_view step) {
  return "step '" + std::string(step) + "' missing from node_payloads";
}
std::string missing_metadata(std::string_view step) {
  return "step '" + std::string(step) + "' missing from step_metadata";
}

// The coverage check of one step; none when it is covered.
std::optional<std::string> uncovered(const WorkflowSubmission& s,
                                     const std::string& step) {
  // A cached or deferred step gets no job here, so it needs neither metadata nor a payload.
  if (s.cache_hit_nodes.contains(step)) return std::nullopt;
  if (s.deferred_node_names.contains(step)) return std::nullopt;
  // Metadata is tested first, so a step that lacks both is reported as missing from step_metadata.
  if (s.step_metadata.contains(step)) {
    if (s.node_payloads.contains(step)) return std::nullopt;
    return missing_payload(step);
  }
  return missing_metadata(step);
}

// The definition to run: the stored one when it matches byte for byte,
// else a new one. Registrations racing for one name and version store one
// definition; the others read it back and are judged against it.
Result<std::variant<WorkflowDefinition, std::string>> register_definition(
    const WorkflowStore& store, const WorkflowSubmission& s) {
  using Out = std::variant<WorkflowDefinition, std::string>;
  // The string alternative carries a refusal for the caller, kept apart from a store failure,
  // which travels as the Result's error.
  auto judge = [&](WorkflowDefinition found) -> Out {
    // Bytes are compared, not graphs: the same graph written with other spacing or key order
    // counts as different.
    if (found.dag_data == s.dag_bytes &&
        step_metadata_map_eq(found.step_metadata, s.step_metadata)) {
      return found;
    }
    return "workflow '" + s.name + "' version " + std::to_string(s.version) +
           " already exists with a different graph; submit under a new "
           "version instead of reusing this one";
  };
  TOVRIN_ASSIGN_OR_RETURN(
      std::optional<WorkflowDefinition> found,
      store.get_definition_by_name_version(s.name, s.version));
  if (found) return judge(std::move(*found));
  WorkflowDefinition def;
  def.id = new_uuid_v7();
  def.name = s.name;
  def.version = s.version;
  def.dag_data = s.dag_bytes;
  def.step_metadata = s.step_metadata;
  def.created_at = now_ms();
  TOVRIN_ASSIGN_OR_RETURN(bool stored, store.create_definition_if_absent(def));
  if (stored) return Out(std::move(def));
  // False means another submission took the name and version after the first lookup. The id
  // generated above is then dropped, and the run must refer to the stored definition's id.
  TOVRIN_ASSIGN_OR_RETURN(
      found, store.get_definition_by_name_version(s.name, s.version));
  if (!found) {
    return CoreError::plain("workflow '" + s.name + "' version " +
                            std::to_string(s.version) +
                            " was registered concurrently but cannot be read");
  }
  return judge(std::move(*found));
}

// What a failed submission leaves behind to undo.
struct Created {
  // Names of nodes stored without a final status; cache hits are left out.
  std::vector<std::string> pending_nodes;
  // In enqueue order, which undo walks backwards.
  std::vector<std::string> job_ids;
};

// Returns none on success. On failure the steps before the failing one stay stored, and `created`
// lists what undo has to reverse.
std::optional<SubmitError> create_run_nodes(
    const storage::Storage& queue, const WorkflowStore& store,
    const WorkflowSubmission& s, const std::string& run_id,
    const std::vector<OrderedStep>& steps, std::int64_t now, Created& created) {
  // Step name to job id, filled only for steps enqueued by this call.
  std::unordered_map<std::string, std::string> job_ids;
  for (const OrderedStep& step : steps) {
    WorkflowNode node;
    node.id = new_uuid_v7();
    node.run_id = run_id;
    node.node_name = step.name;
    // Tested before the deferred set, so a step in both is stored as a cache hit. The node is
    // finished at once with the cached hash, and undo leaves it alone.
    if (auto hit = s.cache_hit_nodes.find(step.name);
        hit != s.cache_hit_nodes.end()) {
      node.status = WorkflowNodeStatus::kCacheHit;
      node.result_hash = hit->second;
      node.completed_at = now;
      if (Status st = store.create_node(node); !st.ok()) {
        return SubmitError::core(std::move(st).error());
      }
      continue;
    }
    // The node keeps its default status and gets no job, but it is recorded so that a failed
    // submission skips it too.
    if (s.deferred_node_names.contains(step.name)) {
      if (Status st = store.create_node(node); !st.ok()) {
        return SubmitError::core(std::move(st).error());
      }
      created.pending_nodes.push_back(step.name);
      continue;
    }
    // submit_workflow has already checked coverage; the lookups are tested again because both
    // iterators are dereferenced below.
    auto meta = s.step_metadata.find(step.name);
    if (meta == s.step_metadata.end()) {
      return SubmitError::refused(missing_metadata(step.name));
    }
    auto payload = s.node_payloads.find(step.name);
    if (payload == s.node_payloads.end()) {
      return SubmitError::refused(missing_payload(step.name));
    }
    NewJob request;
    for (const std::string& pred : step.predecessors) {
      // Deferred and cached predecessors have no job to wait for. With A cached, B deferred and C
      // enqueued, a step after all three depends on C's job alone.
      if (s.deferred_node_names.contains(pred)) continue;
      if (s.cache_hit_nodes.contains(pred)) continue;
      auto id = job_ids.find(pred);
      // Topological order puts an ordinary predecessor in the map before this step, so a miss
      // means that the order does not hold.
      if (id == job_ids.end()) {
        return SubmitError::refused("predecessor '" + pred + "' of step '" +
                                    step.name + "' has no job id");
      }
      // A parallel edge names one dependency once.
      if (std::find(request.depends_on.begin(), request.depends_on.end(),
                    id->second) == request.depends_on.end()) {
        request.depends_on.push_back(id->second);
      }
    }
    const StepMetadata& m = meta->second;
    request.task_name = m.task_name;
    // A value set on the step wins over the submission's default, even when it is zero:
    // max_retries 0 with a default of 3 stays 0.
    request.queue = m.queue.value_or(s.queue_default);
    request.payload = payload->second;
    request.priority = m.priority.value_or(s.default_priority);
    request.max_retries = m.max_retries.value_or(s.default_max_retries);
    request.timeout_ms = m.timeout_ms.value_or(s.default_timeout_ms);
    request.scheduled_at = now;
    request.metadata = workflow_job_metadata(run_id, step.name);
    request.namespace_ = s.namespace_;
    request.result_ttl_ms = s.result_ttl_ms;

    // The node first, so the job's outcome always finds it.
    if (Status st = store.create_node(node); !st.ok()) {
      return SubmitError::core(std::move(st).error());
    }
    // Recorded before the enqueue, so a node whose job is refused still gets skipped by undo.
    created.pending_nodes.push_back(step.name);
    Result<Job> job = queue->enqueue(std::move(request));
    if (!job.ok()) return SubmitError::core(std::move(job).error());
    // Recorded before the link is written, so a job whose link fails is still cancelled.
    created.job_ids.push_back(job->id);
    job_ids.emplace(step.name, job->id);
    if (Status st = store.set_node_job_id(run_id, step.name, job->id);
        !st.ok()) {
      return SubmitError::core(std::move(st).error());
    }
  }
  return std::nullopt;
}

// Best effort: the submission's own error is what the caller hears.
void undo(const storage::Storage& queue, const WorkflowStore& store,
          const WorkflowSubmission& s, const std::string& run_id,
          const Created& created) {
  // Backwards, so a job is cancelled before the jobs it depends on.
  for (auto it = created.job_ids.rbegin(); it != created.job_ids.rend(); ++it) {
    queue->cancel_job(*it, s.namespace_).ignore_error();
  }
  for (const std::string& name : created.pending_nodes) {
    store.set_node_status(run_id, name, WorkflowNodeStatus::kSkipped)
        .ignore_error();
  }
}

}  // namespace

Result<std::vector<OrderedStep>> load_workflow_dag(const Bytes& dag_bytes) {
  // The length is passed along, so a zero byte does not cut the document short.
  const std::string_view text(reinterpret_cast<const char*>(dag_bytes.data()),
                              dag_bytes.size());
  if (std::optional<Utf8Fault> fault = find_utf8_fault(text)) {
    return CoreError::serialization("workflow DAG is not valid UTF-8: " +
                                    describe_utf8_fault(*fault));
  }
  Result<dag::SerializableGraph> parsed =
      dag::SerializableGraph::from_json(text);
  if (!parsed.ok()) {
    const CoreError& e = parsed.error();
    return CoreError::serialization("failed to deserialize workflow DAG: " +
                                    (e.is_json() ? e.detail() : e.message()));
  }
  dag::SerializableGraph graph = std::move(parsed).value();
  std::unordered_map<std::string, std::vector<std::string>> preds;
  // Gives every node an entry, so steps without incoming edges are present with an empty list.
  for (const dag::SerializableNode& n : graph.nodes) preds.try_emplace(n.name);
  for (const dag::SerializableEdge& e : graph.edges) {
    // Collected before the graph is moved into the Dag below. Edges a to c, b to c and a to c
    // again give c the list a, b, a.
    preds[e.to].push_back(e.from);
  }
  dag::DagResult<dag::Dag> built =
      dag::Dag::from_serializable(std::move(graph));
  if (!built.ok()) {
    return CoreError::serialization("failed to build DAG: " +
                                    built.error().display());
  }
  dag::DagResult<std::vector<dag::NodeId>> order =
      built.value().topological_sort();
  if (!order.ok()) {
    return CoreError::serialization("topological sort failed: " +
                                    order.error().display());
  }
  std::vector<OrderedStep> out;
  out.reserve(order.value().size());
  for (dag::NodeId& id : order.value()) {
    // The name must serve as the key here before the next line moves it away.
    std::vector<std::string> from = std::move(preds[id.name]);
    out.push_back(OrderedStep{std::move(id.name), std::move(from)});
  }
  return out;
}

// Step names are the caller's text, so both values go through the JSON writer instead of being
// pasted between quotes.
std::string workflow_job_metadata(std::string_view run_id,
                                  std::string_view node_name) {
  json::Writer w;
  w.begin_object();
  w.key("workflow_node_name");
  w.string(node_name);
  w.key("workflow_run_id");
  w.string(run_id);
  w.end_object();
  return w.take();
}

SubmitResult submit_workflow(const storage::Storage& queue,
                             const WorkflowStore& store,
                             const WorkflowSubmission& s) {
  Result<std::vector<OrderedStep>> loaded = load_workflow_dag(s.dag_bytes);
  if (!loaded.ok()) return SubmitError::core(std::move(loaded).error());
  const std::vector<OrderedStep> steps = std::move(loaded).value();
  // The first uncovered step in topological order is the one named in the refusal.
  for (const OrderedStep& step : steps) {
    if (std::optional<std::string> why = uncovered(s, step.name)) {
      return SubmitError::refused(std::move(*why));
    }
  }

  Result<std::variant<WorkflowDefinition, std::string>> registered =
      register_definition(store, s);
  if (!registered.ok()) return SubmitError::core(std::move(registered).error());
  if (auto* refusal = std::get_if<std::string>(&registered.value())) {
    return SubmitError::refused(std::move(*refusal));
  }
  const std::string definition_id =
      std::get<WorkflowDefinition>(registered.value()).id;

  // One clock reading serves the run's created_at and started_at, each job's scheduled_at and the
  // cache hits' completed_at.
  const std::int64_t now = now_ms();
  WorkflowRun run;
  run.id = new_uuid_v7();
  run.definition_id = definition_id;
  run.params = s.params;
  run.state = WorkflowRunState::kPending;
  run.started_at = now;
  run.parent_run_id = s.parent_run_id;
  run.parent_node_name = s.parent_node_name;
  run.created_at = now;
  // No node or job exists yet, so there is nothing to undo. The definition stays registered, and a
  // later submission of the same graph reuses it.
  if (Status st = store.create_run(run); !st.ok()) {
    return SubmitError::core(std::move(st).error());
  }

  Created created;
  std::optional<SubmitError> failed =
      create_run_nodes(queue, store, s, run.id, steps, now, created);
  if (failed) {
    // Jobs and nodes are dealt with before the run is marked failed. The error text is read here,
    // ahead of the move in the return.
    undo(queue, store, s, run.id, created);
    store.update_run_state(run.id, WorkflowRunState::kFailed, failed->text())
        .ignore_error();
    store.set_run_completed_at(run.id, now_ms()).ignore_error();
    return std::move(*failed);
  }
  // Only from Pending: a run cancelled meanwhile stays cancelled.
  Result<bool> started = store.start_run(run.id);
  // Only a store error is reported. A false answer means the run had already left Pending, and the
  // caller still receives both ids.
  if (!started.ok()) return SubmitError::core(std::move(started).error());
  return Submitted{run.id, definition_id};
}

}  // namespace tovrin::workflows
