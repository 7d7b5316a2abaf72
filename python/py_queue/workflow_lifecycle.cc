// SPDX-License-Identifier: Apache-2.0
// PyQueue workflow lifecycle methods: submit a run, cancel a run with its
// sub-workflow runs, mark a run completed with failures, and finalise a
// run whose nodes have all ended.
#include <set>
#include <string>

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/workflow_access.h"
#include "python/workflows/workflows.h"
#include "workflows/ops/run_control.h"
#include "workflows/store/submission.h"

namespace tovrin::py {

namespace {

using workflows::WorkflowRunState;

// Eleven parameters, the first five required. The indices 0 to 10 are used by get, raw, given and
// note in the method below, so an insertion in the middle shifts all that follow.
constexpr Param kSubmitParams[] = {
    {"name", true},          {"version", true},
    {"dag_bytes", true},     {"step_metadata_json", true},
    {"node_payloads", true}, {"queue_default"},
    {"params_json"},         {"deferred_node_names"},
    {"parent_run_id"},       {"parent_node_name"},
    {"cache_hit_nodes"}};

// Gathers the arguments and the queue's defaults into one WorkflowSubmission, submits it, and
// wraps the new run in a handle. Bad arguments, unreadable metadata and refused submissions raise
// ValueError or TypeError; failures of the store or the core raise RuntimeError.
PyObject* submit_workflow(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.submit_workflow", kSubmitParams);
  workflows::WorkflowSubmission s;
  std::string step_metadata_json;
  std::optional<std::vector<std::string>> deferred;
  // Set before the gets, because an omitted argument leaves the variable as it is. This must agree
  // with the default shown in the method's signature text.
  s.queue_default = "default";
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &s.name) ||
      !a.get(1, &s.version) || !a.get(2, &s.dag_bytes) ||
      !a.get(3, &step_metadata_json)) {
    return nullptr;
  }
  // The map converter works on the raw object, outside get, so the argument's index is passed to
  // note by hand on failure. The argument is required, but None is accepted and means no payloads.
  if (!convert_bytes_map(a.raw(4), &s.node_payloads)) {
    a.note(4);
    return nullptr;
  }
  if (!a.get(5, &s.queue_default) || !a.get(6, &s.params) ||
      !a.get(7, &deferred) || !a.get(8, &s.parent_run_id) ||
      !a.get(9, &s.parent_node_name)) {
    return nullptr;
  }
  // given comes first because this argument may be missing, and raw(10) is then not used. An
  // omitted map simply stays empty.
  if (a.given(10) && !convert_text_map(a.raw(10), &s.cache_hit_nodes)) {
    a.note(10);
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  workflows::WorkflowStorePtr store = open_workflow_storage(q);
  if (!store) return nullptr;
  // Parsed after the store is open, so a store that cannot be opened is reported ahead of
  // malformed metadata. The text comes from the caller, hence ValueError.
  Result<workflows::StepMetadataMap> meta =
      workflows::parse_step_metadata_json(step_metadata_json);
  if (!meta.ok()) return raise_value(meta.error());
  s.step_metadata = std::move(meta).value();
  if (deferred)
    s.deferred_node_names.insert(deferred->begin(), deferred->end());
  s.default_max_retries = q.default_retry;
  // The queue's timeout is multiplied by 1000 to get milliseconds, with a check because signed
  // overflow is undefined in C++. A value of 300 gives 300000; 9223372036854775 still fits in 64
  // bits, and 9223372036854776 raises ValueError.
  if (__builtin_mul_overflow(q.default_timeout, std::int64_t{1000},
                             &s.default_timeout_ms)) {
    return raise_value("default_timeout is too large");
  }
  s.default_priority = q.default_priority;
  s.result_ttl_ms = q.result_ttl_ms;
  s.namespace_ = q.namespace_;
  // The whole submission keeps the GIL: submissions of one process never
  // overlap.
  workflows::SubmitResult done =
      workflows::submit_workflow(q.storage, *store, s);
  // The result is a variant, and get_if gives null when it does not hold an error. A refusal
  // concerns what the caller asked for and becomes ValueError; other errors come from the core and
  // become RuntimeError.
  if (auto* err = std::get_if<workflows::SubmitError>(&done)) {
    if (err->is_refused()) return raise_value(err->text());
    return raise_runtime(err->core_error());
  }
  auto& ok = std::get<workflows::Submitted>(done);
  // The ids are moved out of the result, which is not used again, while the name comes from the
  // submission.
  return wrap_workflow_handle(std::move(ok.run_id), s.name,
                              std::move(ok.definition_id));
}

// Shared by the three methods below, which take nothing but the run id.
constexpr Param kRunParams[] = {{"run_id", true}};

// Passes the queue's storage and namespace along with the store, since cancelling a run also
// cancels jobs, and those are not kept by the workflow store alone. The walk over sub-workflow
// runs happens inside cancel_run.
PyObject* cancel_workflow_run(PyObject* self, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.cancel_workflow_run", kRunParams);
  std::string run_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id)) return nullptr;
  const QueueValue& q = queue_of(self);
  workflows::WorkflowStorePtr store = open_workflow_storage(q);
  if (!store) return nullptr;
  Status done = without_gil([&] {
    return workflows::cancel_run({q.storage, *store, q.namespace_}, run_id);
  });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

// Writes the new state without reading the present one. The order of calls is therefore up to the
// caller: the run must have finalised as failed before this is called, or a different state would
// be replaced.
PyObject* set_workflow_run_completed_with_failures(PyObject* self,
                                                   PyObject* const* args,
                                                   Py_ssize_t nargs,
                                                   PyObject* kwnames) {
  Args a("PyQueue.set_workflow_run_completed_with_failures", kRunParams);
  std::string run_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id)) return nullptr;
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  Status done = without_gil([&] {
    // The empty optional stands for the error argument: this call has no error text to pass.
    return store->update_run_state(
        run_id, WorkflowRunState::kCompletedWithFailures, std::nullopt);
  });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

// Reports a state only to the call that ended the run, so a caller that gets a string knows the
// follow-up work is its own. None covers both a run with open nodes and one that had ended
// earlier, and does not tell them apart.
PyObject* finalize_run_if_terminal(PyObject* self, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.finalize_run_if_terminal", kRunParams);
  std::string run_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id)) return nullptr;
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  auto done = without_gil(
      [&] { return workflows::finalize_run_if_terminal(*store, run_id); });
  if (!done.ok()) return raise_runtime(done.error());
  if (!done->has_value()) Py_RETURN_NONE;
  // The first star takes the optional out of the result and the second the state out of the
  // optional; both were checked above.
  return py_str(workflows::text(**done));
}

// The texts double as Python signatures, so their defaults have to match what the methods do when
// an argument is missing, such as queue_default="default".
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD(
        "submit_workflow", submit_workflow,
        "submit_workflow($self, name, version, dag_bytes, step_metadata_json, "
        "node_payloads, queue_default=\"default\", params_json=None, "
        "deferred_node_names=None, parent_run_id=None, parent_node_name=None, "
        "cache_hit_nodes=None)\n--\n\n"
        "Submit a workflow for execution.\n\n"
        "The definition is created, or reused when this name and version\n"
        "already hold the same graph; the run is inserted and the jobs of\n"
        "all steps are pre-enqueued in topological order with dependency\n"
        "chains. Steps named in ``deferred_node_names`` get a node only.\n"
        "Returns a `PyWorkflowHandle` carrying the run id."),
    TOVRIN_PY_METHOD(
        "cancel_workflow_run", cancel_workflow_run,
        "cancel_workflow_run($self, run_id)\n--\n\n"
        "Cancel a workflow run and all of its sub-workflow descendants.\n\n"
        "Each visited run is marked cancelled; its pending nodes are skipped\n"
        "and their jobs cancelled. The traversal is iterative with a visited\n"
        "set, so a cycle in the ``parent_run_id`` links ends safely. Running\n"
        "nodes are left alone, and a run that already ended is unchanged."),
    TOVRIN_PY_METHOD(
        "set_workflow_run_completed_with_failures",
        set_workflow_run_completed_with_failures,
        "set_workflow_run_completed_with_failures($self, run_id)\n--\n\n"
        "Override a run that finalized as `Failed` to `CompletedWithFailures`."
        "\n\nUsed by the Python tracker for `on_failure=\"continue\"` runs "
        "that "
        "finished with a mix of completed and failed nodes when the workflow "
        "was constructed with `compensate_on_continue=True`. The Python "
        "tracker calls this after `mark_workflow_node_result` returns "
        "`Failed`, BEFORE handing off to the saga orchestrator."),
    TOVRIN_PY_METHOD(
        "finalize_run_if_terminal", finalize_run_if_terminal,
        "finalize_run_if_terminal($self, run_id)\n--\n\n"
        "Check whether all workflow nodes are terminal and finalize the "
        "run.\n\n"
        "Returns \"completed\" or \"failed\" when this call finalized the "
        "run,\n"
        "None while a node is still open or when the run had ended already."),
};

}  // namespace

// Returns a view of the static table, not a copy, so the caller has nothing to free.
std::span<const PyMethodDef> queue_workflow_lifecycle_methods() {
  return kMethods;
}

}  // namespace tovrin::py
