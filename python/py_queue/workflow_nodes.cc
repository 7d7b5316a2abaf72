// SPDX-License-Identifier: Apache-2.0
// PyQueue workflow node methods: record a job's outcome on its node, and
// the tracker's node transitions (waiting for approval, running, fan-out
// count, failed, skipped).
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/workflow_access.h"
#include "workflows/ops/node_outcomes.h"

namespace tovrin::py {

namespace {

using workflows::WorkflowNodeStatus;

// Only job_id and succeeded are required. The rest fall back to the starting values of the
// method's locals: no error, no skipping of the cascade, no hash.
constexpr Param kMarkParams[] = {{"job_id", true},
                                 {"succeeded", true},
                                 {"error"},
                                 {"skip_cascade"},
                                 {"result_hash"}};

// Starts from a job id alone; the run and the node it belongs to are found by record_node_outcome
// and returned to the caller. The queue's storage is passed as well because a failure can cancel
// the jobs of other nodes.
PyObject* mark_workflow_node_result(PyObject* self, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.mark_workflow_node_result", kMarkParams);
  std::string job_id;
  bool succeeded = false;
  std::optional<std::string> error;
  bool skip_cascade = false;
  std::optional<std::string> result_hash;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &job_id) ||
      !a.get(1, &succeeded) || !a.get(2, &error) || !a.get(3, &skip_cascade) ||
      !a.get(4, &result_hash)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  workflows::WorkflowStorePtr store = open_workflow_storage(q);
  if (!store) return nullptr;
  auto done = without_gil([&] {
    return workflows::record_node_outcome({q.storage, *store, q.namespace_},
                                          job_id, succeeded, error,
                                          skip_cascade, result_hash);
  });
  if (!done.ok()) return raise_runtime(done.error());
  // Success of the operation is not yet success for the caller. An unknown job raises ValueError,
  // a job that is not its node's job gives None without an error, and only a recorded outcome goes
  // on to build the tuple.
  switch (done->status) {
    case workflows::OutcomeStatus::kJobNotFound:
      return raise_value("job '" + job_id + "' not found");
    case workflows::OutcomeStatus::kNotLinked:
      Py_RETURN_NONE;
    case workflows::OutcomeStatus::kRecorded:
      break;
  }
  Ref run = Ref::steal(py_str(done->run_id));
  Ref node = Ref::steal(py_str(done->node_name));
  // Without a finalised state the third slot is None, so a node that ends while others are open
  // gives for example ("r1", "extract", None). None is wrapped in a Ref too, so all three items
  // are checked and released in the same way.
  Ref state = done->finalised
                  ? Ref::steal(py_str(workflows::text(*done->finalised)))
                  : Ref::borrow(Py_None);
  if (!run || !node || !state) return nullptr;
  // The tuple takes its own references, and the three Refs give up theirs when the method returns.
  return PyTuple_Pack(3, run.get(), node.get(), state.get());
}

constexpr Param kNodeParams[] = {{"run_id", true}, {"node_name", true}};

// The node transitions that take only the run and the node.
template <int kWhich>
PyObject* node_transition(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  // Indexed by kWhich: 0 is waiting for approval, 1 is running, 2 is skip. This order, the if
  // constexpr branches and the node_transition<N> entries in kMethods must agree, or a method
  // would run another one's transition.
  static constexpr const char* kNames[] = {
      "PyQueue.set_workflow_node_waiting_approval",
      "PyQueue.set_workflow_node_running", "PyQueue.skip_workflow_node"};
  Args a(kNames[kWhich], kNodeParams);
  std::string run_id;
  std::string node_name;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) ||
      !a.get(1, &node_name)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  workflows::WorkflowStorePtr store = open_workflow_storage(q);
  if (!store) return nullptr;
  // The return type is spelled out because the branches yield their Status in different ways. The
  // whole body runs without the GIL, so nothing in it, logging included, may use a Python object.
  Status done = without_gil([&]() -> Status {
    // Chosen at compile time: each instantiation contains just its own branch, and there is no
    // test of kWhich at run time.
    if constexpr (kWhich == 0) {
      return store->set_node_status(run_id, node_name,
                                    WorkflowNodeStatus::kWaitingApproval);
    } else if constexpr (kWhich == 1) {
      // The start time is read from the clock here, not supplied by the caller, unlike the
      // timestamps of the compensation setters.
      return store->set_node_running(run_id, node_name, now_ms());
    } else {
      // Skipping needs the stored node, because its job has to be cancelled before the status is
      // written. An error while reading ends the transition and becomes RuntimeError.
      TOVRIN_ASSIGN_OR_RETURN(std::optional<workflows::WorkflowNode> node,
                              store->get_node(run_id, node_name));
      // A node that the run does not have counts as done, so skipping it raises nothing.
      if (!node) return ok_status();
      // There are three outcomes. An error is logged and the node is skipped all the same; false
      // leaves the node untouched; true goes on to mark it as skipped.
      Result<bool> gone =
          workflows::cancel_node_job({q.storage, *store, q.namespace_}, *node);
      if (!gone.ok()) {
        // The cancel failed: the node's terminal status matters more.
        TOVRIN_LOG_WARN(workflows::kOpsNodesTarget,
                        "[tovrin] cancel_job(" + *node->job_id +
                            ") failed while skipping node '" + node_name +
                            "' in run " + run_id + ": " +
                            gone.error().message());
      } else if (!*gone) {
        // The job could not be taken back because it already runs or ran. Writing the skipped
        // status now would clash with the outcome that job still reports for the node.
        return ok_status();
      }
      // Reached after a successful cancel and after a failed one, but not after the early returns
      // above.
      return store->set_node_status(run_id, node_name,
                                    WorkflowNodeStatus::kSkipped);
    }
  });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

constexpr Param kCountParams[] = {
    {"run_id", true}, {"node_name", true}, {"count", true}};

// The count is read as a 32-bit integer before the store is opened. One store call does all the
// work, so the count and the change of status that goes with it are not separate steps here.
PyObject* set_workflow_node_fan_out_count(PyObject* self, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.set_workflow_node_fan_out_count", kCountParams);
  std::string run_id;
  std::string node_name;
  std::int32_t count = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) ||
      !a.get(1, &node_name) || !a.get(2, &count)) {
    return nullptr;
  }
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  Status done = without_gil(
      [&] { return store->set_node_fan_out_count(run_id, node_name, count); });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

constexpr Param kFailParams[] = {
    {"run_id", true}, {"node_name", true}, {"error", true}};

// Sets the failure directly on the node, by run and name, for cases where no job outcome will
// arrive to do so. It neither cancels a job nor skips other nodes, in contrast to
// skip_workflow_node and mark_workflow_node_result. Finalising the run is left to a later call.
PyObject* fail_workflow_node(PyObject* self, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.fail_workflow_node", kFailParams);
  std::string run_id;
  std::string node_name;
  std::string error;
  // error is read into a plain string because it is required: a node failed this way always
  // carries a text, even if an empty one.
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) ||
      !a.get(1, &node_name) || !a.get(2, &error)) {
    return nullptr;
  }
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  Status done = without_gil(
      [&] { return store->set_node_failed(run_id, node_name, error); });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

// The three node_transition instantiations are named here and nowhere else, so this table decides
// which Python name gets which transition. The name in each entry should match the one in kNames
// for the same number.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD(
        "mark_workflow_node_result", mark_workflow_node_result,
        "mark_workflow_node_result($self, job_id, succeeded, error=None, "
        "skip_cascade=False, result_hash=None)\n--\n\n"
        "Record the terminal outcome of a workflow node's job.\n\n"
        "On failure the run's remaining pending nodes are skipped (their\n"
        "jobs cancelled) unless ``skip_cascade`` is true, which the tracker\n"
        "sets for runs it manages itself (conditions, continue on failure).\n"
        "Returns None when the job is not its workflow node's job, else\n"
        "``(run_id, node_name, final_state)`` where ``final_state`` is\n"
        "\"completed\" or \"failed\" when this call finalized the run."),
    TOVRIN_PY_METHOD(
        "set_workflow_node_waiting_approval", node_transition<0>,
        "set_workflow_node_waiting_approval($self, run_id, node_name)\n--\n\n"
        "Transition a workflow node to `WaitingApproval` status.\n\n"
        "Used by the Python tracker when a gate node becomes evaluable."),
    TOVRIN_PY_METHOD(
        "set_workflow_node_running", node_transition<1>,
        "set_workflow_node_running($self, run_id, node_name)\n--\n\n"
        "Transition a workflow node to `Running` with a `started_at` "
        "timestamp.\n\n"
        "Used by the Python tracker to promote sub-workflow parent nodes "
        "after the child workflow has been successfully compiled and "
        "submitted."),
    TOVRIN_PY_METHOD(
        "set_workflow_node_fan_out_count", set_workflow_node_fan_out_count,
        "set_workflow_node_fan_out_count($self, run_id, node_name, count)"
        "\n--\n\n"
        "Set a node's fan_out_count and transition to Running."),
    TOVRIN_PY_METHOD(
        "fail_workflow_node", fail_workflow_node,
        "fail_workflow_node($self, run_id, node_name, error)\n--\n\n"
        "Mark a workflow node as `Failed` with an error message.\n\n"
        "Used by the Python tracker when sub-workflow compilation or "
        "submission fails — the parent node needs a terminal state so the "
        "outer run can finalize instead of hanging."),
    TOVRIN_PY_METHOD(
        "skip_workflow_node", node_transition<2>,
        "skip_workflow_node($self, run_id, node_name)\n--\n\n"
        "Mark a single workflow node as `Skipped` and cancel its job.\n\n"
        "Used by the Python tracker for condition-based skip propagation. "
        "A node whose job already runs or ran keeps its status (that job's "
        "outcome still reaches it). Cancel-job failures are logged but do not "
        "abort the skip. A node the run does not have is left alone."),
};

}  // namespace

// The span refers to the static table above and knows its length, so a new entry in kMethods is
// picked up without a change here.
std::span<const PyMethodDef> queue_workflow_node_methods() { return kMethods; }

}  // namespace tovrin::py
