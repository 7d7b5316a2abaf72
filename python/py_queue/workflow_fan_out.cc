// SPDX-License-Identifier: Apache-2.0
// PyQueue workflow gate and fan-out methods: resolve an approval gate,
// expand a fan-out parent into child nodes and jobs, finish a fan-in once,
// and create the job of a deferred node.
#include <string>

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/workflow_access.h"
#include "workflows/ops/run_control.h"

namespace tovrin::py {

namespace {

// Bridges four Python calls to the workflow operations of the same purpose. Each call reads its
// arguments into C++ values, opens the queue's store under the GIL, runs the operation without the
// GIL, and builds the Python result once the GIL is back. The two that create jobs also pass the
// queue's storage and namespace, and they take the result retention from the queue instead of from
// the caller; the other two need only the workflow store. A failed operation becomes RuntimeError,
// while arguments that contradict each other become ValueError before the store is opened.
constexpr Param kGateParams[] = {
    {"run_id", true}, {"node_name", true}, {"approved", true}, {"error"}};

PyObject* resolve_workflow_gate(PyObject* self, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.resolve_workflow_gate", kGateParams);
  std::string run_id, node;
  bool approved = false;
  std::optional<std::string> error;
  // approved is required, so a caller has to decide; error may be missing and then reaches
  // resolve_gate as an empty optional.
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) || !a.get(1, &node) ||
      !a.get(2, &approved) || !a.get(3, &error)) {
    return nullptr;
  }
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  Status done = without_gil([&] {
    // Which gates may be resolved is decided inside this operation; the method itself reads no
    // node state and just reports the status.
    return workflows::resolve_gate(*store, run_id, node, approved, error);
  });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

// Builds a new list in the order of ids and hands its ownership to the caller. No ids give an
// empty list, not None. On failure it returns nullptr with the Python error set, and the Ref frees
// the part built so far.
PyObject* job_id_list(const std::vector<std::string>& ids) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& id : ids) {
    Ref s = Ref::steal(py_str(id));
    // PyList_Append takes a reference of its own, so s can drop its reference at the end of each
    // round.
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

constexpr Param kExpandParams[] = {
    {"run_id", true},         {"parent_node_name", true}, {"child_names", true},
    {"child_payloads", true}, {"task_name", true},        {"queue", true},
    {"max_retries", true},    {"timeout_ms", true},       {"priority", true}};

PyObject* expand_fan_out(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.expand_fan_out", kExpandParams);
  std::string run_id, parent;
  std::vector<std::string> names;
  std::vector<Bytes> payloads;
  // The gets below fill this from the caller's arguments, except for result_ttl_ms, which is set
  // from the queue further down.
  workflows::NodeJobOptions o;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) ||
      !a.get(1, &parent) || !a.get(2, &names) || !a.get(3, &payloads) ||
      !a.get(4, &o.task_name) || !a.get(5, &o.queue) ||
      !a.get(6, &o.max_retries) || !a.get(7, &o.timeout_ms) ||
      !a.get(8, &o.priority)) {
    return nullptr;
  }
  // Names and payloads are paired by position, so three names with two payloads would leave the
  // third child without one. Checking here refuses the call before anything is stored.
  if (names.size() != payloads.size()) {
    return raise_value(
        "child_names and child_payloads must have the same length");
  }
  // A fan-out of exactly kMaxFanOut children still passes; one more raises ValueError with both
  // numbers in the text.
  if (names.size() > workflows::kMaxFanOut) {
    return raise_value("fan-out of " + std::to_string(names.size()) +
                       " children exceeds the limit of " +
                       std::to_string(workflows::kMaxFanOut));
  }
  const QueueValue& q = queue_of(self);
  workflows::WorkflowStorePtr store = open_workflow_storage(q);
  if (!store) return nullptr;
  o.result_ttl_ms = q.result_ttl_ms;
  auto done = without_gil([&] {
    // The workflows:: prefix matters: without it the name would mean this Python method, not the
    // operation.
    return workflows::expand_fan_out({q.storage, *store, q.namespace_}, run_id,
                                     parent, names, payloads, o);
  });
  if (!done.ok()) return raise_runtime(done.error());
  return job_id_list(*done);
}

constexpr Param kCheckParams[] = {{"run_id", true}, {"parent_node_name", true}};

// Has three ways to end: RuntimeError when the check fails, None when there is nothing for this
// caller to do, and a tuple for the caller that finishes the parent. A caller may therefore act on
// the tuple without guarding against a second one.
PyObject* check_fan_out_completion(PyObject* self, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.check_fan_out_completion", kCheckParams);
  std::string run_id, parent;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) ||
      !a.get(1, &parent)) {
    return nullptr;
  }
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  auto done = without_gil([&] {
    return workflows::check_fan_out_completion(*store, run_id, parent);
  });
  if (!done.ok()) return raise_runtime(done.error());
  // The outer value says that the check worked, the inner optional whether this call finished the
  // parent.
  if (!done->has_value()) Py_RETURN_NONE;
  Ref ok = Ref::steal(py_bool((*done)->first));
  Ref ids = Ref::steal(job_id_list((*done)->second));
  if (!ok || !ids) return nullptr;
  // PyTuple_Pack adds its own references, so ok and ids still release theirs on return. Both were
  // checked first because it must not be given a null item.
  return PyTuple_Pack(2, ok.get(), ids.get());
}

constexpr Param kDeferredParams[] = {
    {"run_id", true},     {"node_name", true}, {"payload", true},
    {"task_name", true},  {"queue", true},     {"max_retries", true},
    {"timeout_ms", true}, {"priority", true}};

// The single-node counterpart of expand_fan_out: the same job options, but one payload and one job
// id. The payload is raw bytes and is passed on without being looked at.
PyObject* create_deferred_job(PyObject* self, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.create_deferred_job", kDeferredParams);
  std::string run_id, node;
  Bytes payload;
  workflows::NodeJobOptions o;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) || !a.get(1, &node) ||
      !a.get(2, &payload) || !a.get(3, &o.task_name) || !a.get(4, &o.queue) ||
      !a.get(5, &o.max_retries) || !a.get(6, &o.timeout_ms) ||
      !a.get(7, &o.priority)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  workflows::WorkflowStorePtr store = open_workflow_storage(q);
  if (!store) return nullptr;
  // Not a parameter of the Python call: the job keeps its result as long as the queue's own
  // setting says.
  o.result_ttl_ms = q.result_ttl_ms;
  auto done = without_gil([&] {
    return workflows::create_deferred_job({q.storage, *store, q.namespace_},
                                          run_id, node, payload, o);
  });
  if (!done.ok()) return raise_runtime(done.error());
  // py_str returns a new reference or nullptr with the error set, so its result can be returned as
  // it is.
  return py_str(*done);
}

const PyMethodDef kGateMethods[] = {
    TOVRIN_PY_METHOD(
        "resolve_workflow_gate", resolve_workflow_gate,
        "resolve_workflow_gate($self, run_id, node_name, approved, "
        "error=None)\n--\n\n"
        "Approve or reject an approval gate node.\n\n"
        "Approved gates transition to `Completed`; rejected gates to "
        "`Failed`. Only a gate that is pending or waiting for approval, or "
        "a running node without a job (a sub-workflow parent settled by its "
        "child run), can be resolved."),
};

// Kept apart from kGateMethods because each table is handed out through its own function below. A
// new method has to be entered in one of the two to be reachable from Python.
const PyMethodDef kFanOutMethods[] = {
    TOVRIN_PY_METHOD(
        "expand_fan_out", expand_fan_out,
        "expand_fan_out($self, run_id, parent_node_name, child_names, "
        "child_payloads, task_name, queue, max_retries, timeout_ms, "
        "priority)\n--\n\n"
        "Expand a fan-out node into N child nodes + jobs.\n\n"
        "Returns the child job ids in the order of ``child_names``. Calling "
        "it again with the same children, after a failure part-way or after "
        "it succeeded, creates only what is missing: the children and jobs "
        "stored already are kept, so each child has one job."),
    TOVRIN_PY_METHOD(
        "create_deferred_job", create_deferred_job,
        "create_deferred_job($self, run_id, node_name, payload, task_name, "
        "queue, max_retries, timeout_ms, priority)\n--\n\n"
        "Create a job for a deferred workflow node.\n\n"
        "Returns the job id; a node that has a job already keeps it."),
    TOVRIN_PY_METHOD(
        "check_fan_out_completion", check_fan_out_completion,
        "check_fan_out_completion($self, run_id, parent_node_name)\n--\n\n"
        "Check whether all fan-out children of a parent node are terminal.\n\n"
        "The one caller that finishes the parent gets ``(all_succeeded, "
        "child_job_ids)``; every other call gets None."),
};

}  // namespace

std::span<const PyMethodDef> queue_workflow_gate_methods() {
  return kGateMethods;
}
// Like the gate table, this one has static storage, so the returned span does not dangle.
std::span<const PyMethodDef> queue_workflow_fan_out_methods() {
  return kFanOutMethods;
}

}  // namespace tovrin::py
