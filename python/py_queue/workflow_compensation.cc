// SPDX-License-Identifier: Apache-2.0
// PyQueue workflow compensation setters: the saga bookkeeping of runs and
// nodes, written as the tracker says, with the caller's timestamps.
#include <string>

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/workflow_access.h"

namespace tovrin::py {

namespace {

using workflows::WorkflowRunState;

// Opens the store, runs `work` without the GIL, maps its status.
template <class F>
PyObject* store_call(PyObject* self, F&& work) {
  // The store is opened while the GIL is still held, as open_workflow_storage requires. A null
  // store means RuntimeError is already set, so nullptr only passes it on.
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  // work has finished by the time without_gil returns, so the setters' lambdas may capture their
  // locals by reference. Those locals are C++ strings and integers taken out of the arguments
  // beforehand; work runs without the GIL and must not touch a Python object.
  Status done = without_gil([&] { return work(*store); });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

constexpr Param kRunParams[] = {{"run_id", true}};

// Writes the state alone: the start of compensation takes no timestamp and passes no error text.
PyObject* set_workflow_run_compensating(PyObject* self, PyObject* const* args,
                                        Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.set_workflow_run_compensating", kRunParams);
  std::string run_id;
  // bind has to come before the gets, and the || chain stops at the first failure, so a bad
  // argument returns before the store is opened.
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id)) return nullptr;
  return store_call(self, [&](const workflows::WorkflowStore& s) {
    return s.update_run_state(run_id, WorkflowRunState::kCompensating,
                              std::nullopt);
  });
}

// The position in this table is the index given to a.get: run_id is 0 and completed_at is 1.
// Reordering the table means renumbering the gets.
constexpr Param kRunAtParams[] = {{"run_id", true}, {"completed_at", true}};

PyObject* set_workflow_run_compensated(PyObject* self, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.set_workflow_run_compensated", kRunAtParams);
  std::string run_id;
  std::int64_t at = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) || !a.get(1, &at)) {
    return nullptr;
  }
  return store_call(self, [&](const workflows::WorkflowStore& s) -> Status {
    // State first, timestamp second. TOVRIN_TRY leaves the lambda with the error of the state
    // write, so completed_at is not stamped on a run whose state could not be written.
    TOVRIN_TRY(s.update_run_state(run_id, WorkflowRunState::kCompensated,
                                  std::nullopt));
    return s.set_run_completed_at(run_id, at);
  });
}

// error lacks the true flag, so a caller may leave it out; the optional in the method then stays
// empty.
constexpr Param kRunFailParams[] = {
    {"run_id", true}, {"completed_at", true}, {"error"}};

PyObject* set_workflow_run_compensation_failed(PyObject* self,
                                               PyObject* const* args,
                                               Py_ssize_t nargs,
                                               PyObject* kwnames) {
  Args a("PyQueue.set_workflow_run_compensation_failed", kRunFailParams);
  std::string run_id;
  std::int64_t at = 0;
  std::optional<std::string> error;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) || !a.get(1, &at) ||
      !a.get(2, &error)) {
    return nullptr;
  }
  return store_call(self, [&](const workflows::WorkflowStore& s) -> Status {
    // The error text travels with the state write rather than in a step of its own, and the
    // timestamp follows only when that write succeeded.
    TOVRIN_TRY(s.update_run_state(run_id, WorkflowRunState::kCompensationFailed,
                                  error));
    return s.set_run_completed_at(run_id, at);
  });
}

constexpr Param kJobParams[] = {{"run_id", true},
                                {"node_name", true},
                                {"compensation_job_id", true},
                                {"started_at", true}};

// Ties a node to the job that compensates it. Job id and start time go to the store in one call,
// so there is no order of writes to keep here, unlike in the run setters that also stamp
// completed_at.
PyObject* set_workflow_node_compensation_job(PyObject* self,
                                             PyObject* const* args,
                                             Py_ssize_t nargs,
                                             PyObject* kwnames) {
  Args a("PyQueue.set_workflow_node_compensation_job", kJobParams);
  std::string run_id, node, job_id;
  std::int64_t at = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) || !a.get(1, &node) ||
      !a.get(2, &job_id) || !a.get(3, &at)) {
    return nullptr;
  }
  return store_call(self, [&](const workflows::WorkflowStore& s) {
    return s.set_node_compensation_job(run_id, node, job_id, at);
  });
}

constexpr Param kNodeAtParams[] = {
    {"run_id", true}, {"node_name", true}, {"completed_at", true}};

// A node is addressed by run id and node name together, here and in the other node setters.
PyObject* set_workflow_node_compensated(PyObject* self, PyObject* const* args,
                                        Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.set_workflow_node_compensated", kNodeAtParams);
  std::string run_id, node;
  std::int64_t at = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) || !a.get(1, &node) ||
      !a.get(2, &at)) {
    return nullptr;
  }
  return store_call(self, [&](const workflows::WorkflowStore& s) {
    return s.set_node_compensated(run_id, node, at);
  });
}

// Unlike the error of a failed run, this one is required, and it comes before completed_at.
constexpr Param kNodeFailParams[] = {{"run_id", true},
                                     {"node_name", true},
                                     {"error", true},
                                     {"completed_at", true}};

PyObject* set_workflow_node_compensation_failed(PyObject* self,
                                                PyObject* const* args,
                                                Py_ssize_t nargs,
                                                PyObject* kwnames) {
  Args a("PyQueue.set_workflow_node_compensation_failed", kNodeFailParams);
  std::string run_id, node, error;
  std::int64_t at = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id) || !a.get(1, &node) ||
      !a.get(2, &error) || !a.get(3, &at)) {
    return nullptr;
  }
  return store_call(self, [&](const workflows::WorkflowStore& s) {
    // The store takes the timestamp before the error, the reverse of the Python order: ("r1",
    // "pay", "timeout", 1700) from Python arrives as ("r1", "pay", 1700, "timeout").
    return s.set_node_compensation_failed(run_id, node, at, error);
  });
}

// Each text starts with a signature and a "--" line, which CPython splits off as
// __text_signature__. It repeats the names, order and defaults of the Param tables, so a changed
// parameter has to be edited in both places.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("set_workflow_run_compensating",
                     set_workflow_run_compensating,
                     "set_workflow_run_compensating($self, run_id)\n--\n\n"
                     "Set a workflow run's state to `Compensating`."),
    TOVRIN_PY_METHOD(
        "set_workflow_run_compensated", set_workflow_run_compensated,
        "set_workflow_run_compensated($self, run_id, completed_at)\n--\n\n"
        "Set a workflow run's state to `Compensated` and stamp "
        "`completed_at`."),
    TOVRIN_PY_METHOD(
        "set_workflow_run_compensation_failed",
        set_workflow_run_compensation_failed,
        "set_workflow_run_compensation_failed($self, run_id, completed_at, "
        "error=None)\n--\n\n"
        "Set a workflow run's state to `CompensationFailed` and stamp "
        "`completed_at`. Optionally records an error string on the run."),
    TOVRIN_PY_METHOD(
        "set_workflow_node_compensation_job",
        set_workflow_node_compensation_job,
        "set_workflow_node_compensation_job($self, run_id, node_name, "
        "compensation_job_id, started_at)\n--\n\n"
        "Mark a node as `Compensating`, recording the compensation job id and "
        "start timestamp."),
    TOVRIN_PY_METHOD("set_workflow_node_compensated",
                     set_workflow_node_compensated,
                     "set_workflow_node_compensated($self, run_id, node_name, "
                     "completed_at)\n--\n\n"
                     "Mark a node as `Compensated`."),
    TOVRIN_PY_METHOD(
        "set_workflow_node_compensation_failed",
        set_workflow_node_compensation_failed,
        "set_workflow_node_compensation_failed($self, run_id, node_name, "
        "error, completed_at)\n--\n\n"
        "Mark a node as `CompensationFailed`, recording the error and "
        "completion timestamp."),
};

}  // namespace

// The span points into kMethods, which has static storage, so it stays valid after the return. It
// also carries the length, so the table has no closing null entry.
std::span<const PyMethodDef> queue_workflow_compensation_methods() {
  return kMethods;
}

}  // namespace tovrin::py
