// SPDX-License-Identifier: Apache-2.0
// The workflow result classes: immutable snapshots of workflow records with
// read-only properties and a repr, built only by the system. Reading them
// never touches storage.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/workflows/workflows.h"

namespace tovrin::py {

namespace {

using workflows::WorkflowNode;
using workflows::WorkflowRun;

// Owns copies of its strings, so a handle stays readable whatever later happens to the run in
// storage.
struct HandleValue {
  std::string run_id;
  std::string name;
  std::string definition_id;
};

// Here state is already text, converted when the snapshot is made. PyWorkflowRun instead keeps the
// enum and converts it on each read. node_entries keeps order and repeated names; node_statuses
// merges them.
struct RunStatusValue {
  std::string run_id;
  std::string state;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::vector<NodeStatusEntry> node_entries;
};

// The size is passed along, so embedded NUL bytes are kept. Bytes that are not valid UTF-8 give
// null with UnicodeDecodeError set.
PyObject* text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(),
                                     static_cast<Py_ssize_t>(s.size()));
}
// A view need not end in a NUL, so the size has to go with the pointer.
PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(),
                                     static_cast<Py_ssize_t>(s.size()));
}
// Only an absent value becomes None; an empty string that is present stays an empty str.
PyObject* opt_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return text(*s);
}
PyObject* integer(std::int64_t v) { return PyLong_FromLongLong(v); }
// Accepts narrower integer types as well and widens them to long long with the sign kept. A
// present 0 becomes the int 0, not None.
template <class I>
PyObject* opt_int(const std::optional<I>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLongLong(static_cast<long long>(*v));
}

// Defines a getter whose expr reads the record under the name v. The record stays owned by self,
// so expr has to produce a new Python object or a new reference.
#define TOVRIN_GETTER(fn, Value, expr)            \
  PyObject* fn(PyObject* self) {                  \
    const Value& v = value_of<Value>(self);       \
    return expr;                                  \
  }
// Builds one attribute row. The setter slot is null, which makes CPython raise AttributeError on
// assignment and so keeps the snapshots read-only.
#define TOVRIN_ATTR(name, fn)                                               \
  PyGetSetDef {                                                             \
    const_cast<char*>(name), &getter_entry<fn>, nullptr, nullptr, nullptr   \
  }

// ---- PyWorkflowHandle ----

TOVRIN_GETTER(handle_run_id, HandleValue, text(v.run_id))
TOVRIN_GETTER(handle_name, HandleValue, text(v.name))
TOVRIN_GETTER(handle_definition_id, HandleValue, text(v.definition_id))

PyObject* handle_repr(PyObject* self) {
  // Values are pasted between the quotes as they are: a run r'1 named etl'x prints as
  // PyWorkflowHandle(run_id='r'1', name='etl'x'). The output is for reading, not for parsing back.
  const HandleValue& v = value_of<HandleValue>(self);
  return text("PyWorkflowHandle(run_id='" + v.run_id + "', name='" + v.name +
              "')");
}

// There is no terminating empty row as in a plain CPython table, because the array is passed on as
// a span that carries its length.
const PyGetSetDef kHandleAttributes[] = {
    TOVRIN_ATTR("run_id", handle_run_id),
    TOVRIN_ATTR("name", handle_name),
    TOVRIN_ATTR("definition_id", handle_definition_id),
};

// ---- PyWorkflowRunStatus ----

TOVRIN_GETTER(status_run_id, RunStatusValue, text(v.run_id))
TOVRIN_GETTER(status_state, RunStatusValue, text(v.state))
TOVRIN_GETTER(status_started_at, RunStatusValue, opt_int(v.started_at))
TOVRIN_GETTER(status_completed_at, RunStatusValue, opt_int(v.completed_at))
TOVRIN_GETTER(status_error, RunStatusValue, opt_text(v.error))

PyObject* status_repr(PyObject* self) {
  // nodes= counts entries, not distinct names, so it can exceed the size of the dict from
  // node_statuses.
  const RunStatusValue& v = value_of<RunStatusValue>(self);
  return text("PyWorkflowRunStatus(run_id='" + v.run_id + "', state='" +
              v.state + "', nodes=" + std::to_string(v.node_entries.size()) +
              ")");
}

// A dict per node name; a name seen twice keeps its first position and
// takes the later value.
PyObject* node_statuses(PyObject* self) {
  // Builds new dicts on every call, so a caller that changes the result does not change the
  // snapshot. For entries named gate, fan'[0], gate, the result has two keys, gate first, and gate
  // holds the values of the third entry.
  const RunStatusValue& v = value_of<RunStatusValue>(self);
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  for (const NodeStatusEntry& e : v.node_entries) {
    Ref entry = Ref::steal(PyDict_New());
    if (!entry) return nullptr;
    Ref status = Ref::steal(text(e.status));
    Ref job_id = Ref::steal(opt_text(e.job_id));
    Ref error = Ref::steal(opt_text(e.error));
    // A missing job_id or error is the None object, so a null Ref here means that creating the
    // object failed, not that the value is absent.
    if (!status || !job_id || !error ||
        PyDict_SetItemString(entry.get(), "status", status.get()) < 0 ||
        PyDict_SetItemString(entry.get(), "job_id", job_id.get()) < 0 ||
        PyDict_SetItemString(entry.get(), "error", error.get()) < 0) {
      return nullptr;
    }
    Ref key = Ref::steal(text(e.node_name));
    // PyDict_SetItem takes its own references, unlike PyList_SET_ITEM, so key and entry are still
    // released by their Refs at the end of each turn.
    if (!key || PyDict_SetItem(out.get(), key.get(), entry.get()) < 0) {
      return nullptr;
    }
  }
  return out.release();
}

const PyGetSetDef kStatusAttributes[] = {
    TOVRIN_ATTR("run_id", status_run_id),
    TOVRIN_ATTR("state", status_state),
    TOVRIN_ATTR("started_at", status_started_at),
    TOVRIN_ATTR("completed_at", status_completed_at),
    TOVRIN_ATTR("error", status_error),
};

const PyMethodDef kStatusMethods[] = {
    TOVRIN_PY_NOARG_METHOD(
        "node_statuses", node_statuses,
        "node_statuses($self)\n--\n\n"
        "Return per-node status as a dict keyed by node name.\n\n"
        "Each value is a dict with keys `status`, `job_id`, and `error`."),
};

// ---- PyWorkflowRun ----

TOVRIN_GETTER(run_id, WorkflowRun, text(v.id))
TOVRIN_GETTER(run_definition_id, WorkflowRun, text(v.definition_id))
TOVRIN_GETTER(run_state, WorkflowRun, text(workflows::text(v.state)))
TOVRIN_GETTER(run_params, WorkflowRun, opt_text(v.params))
TOVRIN_GETTER(run_started_at, WorkflowRun, opt_int(v.started_at))
TOVRIN_GETTER(run_completed_at, WorkflowRun, opt_int(v.completed_at))
TOVRIN_GETTER(run_error, WorkflowRun, opt_text(v.error))
TOVRIN_GETTER(run_parent_run_id, WorkflowRun, opt_text(v.parent_run_id))
TOVRIN_GETTER(run_parent_node_name, WorkflowRun, opt_text(v.parent_node_name))
TOVRIN_GETTER(run_created_at, WorkflowRun, integer(v.created_at))

PyObject* run_repr(PyObject* self) {
  // Shows only the id and the state; the error and the params are left to their attributes.
  const WorkflowRun& v = value_of<WorkflowRun>(self);
  return text("PyWorkflowRun(id='" + v.id + "', state='" +
              std::string(workflows::text(v.state)) + "')");
}

const PyGetSetDef kRunAttributes[] = {
    TOVRIN_ATTR("id", run_id),
    TOVRIN_ATTR("definition_id", run_definition_id),
    TOVRIN_ATTR("state", run_state),
    TOVRIN_ATTR("params", run_params),
    TOVRIN_ATTR("started_at", run_started_at),
    TOVRIN_ATTR("completed_at", run_completed_at),
    TOVRIN_ATTR("error", run_error),
    TOVRIN_ATTR("parent_run_id", run_parent_run_id),
    TOVRIN_ATTR("parent_node_name", run_parent_node_name),
    TOVRIN_ATTR("created_at", run_created_at),
};

// ---- PyWorkflowRunNode ----

TOVRIN_GETTER(node_name, WorkflowNode, text(v.node_name))
TOVRIN_GETTER(node_status, WorkflowNode, text(workflows::text(v.status)))
TOVRIN_GETTER(node_job_id, WorkflowNode, opt_text(v.job_id))
TOVRIN_GETTER(node_result_hash, WorkflowNode, opt_text(v.result_hash))
TOVRIN_GETTER(node_fan_out_count, WorkflowNode, opt_int(v.fan_out_count))
TOVRIN_GETTER(node_started_at, WorkflowNode, opt_int(v.started_at))
TOVRIN_GETTER(node_completed_at, WorkflowNode, opt_int(v.completed_at))
TOVRIN_GETTER(node_error, WorkflowNode, opt_text(v.error))
TOVRIN_GETTER(node_compensation_job_id, WorkflowNode,
              opt_text(v.compensation_job_id))
TOVRIN_GETTER(node_compensation_started_at, WorkflowNode,
              opt_int(v.compensation_started_at))
TOVRIN_GETTER(node_compensation_completed_at, WorkflowNode,
              opt_int(v.compensation_completed_at))
TOVRIN_GETTER(node_compensation_error, WorkflowNode,
              opt_text(v.compensation_error))

PyObject* node_repr(PyObject* self) {
  const WorkflowNode& v = value_of<WorkflowNode>(self);
  return text("PyWorkflowRunNode(node_name='" + v.node_name + "', status='" +
              std::string(workflows::text(v.status)) + "')");
}

// The record's own id and run_id have no row here, so Python code can identify a node only by
// node_name and has to remember which run it asked for.
const PyGetSetDef kNodeAttributes[] = {
    TOVRIN_ATTR("node_name", node_name),
    TOVRIN_ATTR("status", node_status),
    TOVRIN_ATTR("job_id", node_job_id),
    TOVRIN_ATTR("result_hash", node_result_hash),
    TOVRIN_ATTR("fan_out_count", node_fan_out_count),
    TOVRIN_ATTR("started_at", node_started_at),
    TOVRIN_ATTR("completed_at", node_completed_at),
    TOVRIN_ATTR("error", node_error),
    TOVRIN_ATTR("compensation_job_id", node_compensation_job_id),
    TOVRIN_ATTR("compensation_started_at", node_compensation_started_at),
    TOVRIN_ATTR("compensation_completed_at", node_compensation_completed_at),
    TOVRIN_ATTR("compensation_error", node_compensation_error),
};

#undef TOVRIN_GETTER
#undef TOVRIN_ATTR

// Shared builder of the four result classes. The cache is a reference to a static in the calling
// function, so each class has its own slot, and a null from build_class is not remembered: the
// next call builds again. T sets both the instance size and the deallocator, so it must be the
// type that make stores in instances of this class.
template <class T>
PyTypeObject* result_type(PyObject*& cache, const char* name, const char* doc,
                          reprfunc repr, std::span<const PyGetSetDef> attrs,
                          std::span<const PyMethodDef> methods = {}) {
  if (cache == nullptr) {
    ClassDef def;
    def.name = name;
    def.doc = doc;
    def.basicsize = sizeof(Instance<T>);
    def.dealloc = &instance_dealloc<T>;
    def.repr = repr;
    def.attribute_blocks = {attrs};
    // The block is added only for a class that has methods; of the classes here, that is
    // PyWorkflowRunStatus.
    if (!methods.empty()) def.method_blocks = {methods};
    cache = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(cache);
}

// Callers pass temporaries or moved values, so the record is moved into the new instance rather
// than copied.
template <class T>
PyObject* make(PyTypeObject* type, const char* class_name, T&& value) {
  // The type functions return null when the class could not be built. Whatever exception that left
  // is cleared first, then replaced by one that names the class.
  if (type == nullptr) {
    PyErr_Clear();
    return raise_panic(std::string("failed to create type object for `") +
                       class_name + "`");
  }
  return wrap_value(type, std::forward<T>(value));
}

// Takes the vector by value and moves each record out of it, keeping the order; an empty vector
// gives an empty list. wrap must return a new reference, because the list slot takes it over. If
// one item fails, the whole list is dropped together with the items already in it.
template <class T, class Wrap>
PyObject* list_of(std::vector<T> items, Wrap wrap) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = wrap(std::move(items[i]));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace

PyTypeObject* workflow_handle_type() {
  static PyObject* type = nullptr;
  return result_type<HandleValue>(
      type, "builtins.PyWorkflowHandle",
      "Opaque handle returned from `PyQueue::submit_workflow`.",
      &repr_entry<handle_repr>, kHandleAttributes);
}

// Passes a method table as well as attributes, since the node entries are reachable only through
// node_statuses().
PyTypeObject* workflow_run_status_type() {
  static PyObject* type = nullptr;
  return result_type<RunStatusValue>(
      type, "builtins.PyWorkflowRunStatus",
      "Snapshot of a workflow run's state and per-node status.",
      &repr_entry<status_repr>, kStatusAttributes, kStatusMethods);
}

// Instances hold the WorkflowRun record itself, so the getters read its fields directly and turn
// the state into text when asked.
PyTypeObject* workflow_run_type() {
  static PyObject* type = nullptr;
  return result_type<WorkflowRun>(
      type, "builtins.PyWorkflowRun",
      "One row of the dashboard ``/api/workflows/runs`` listing.",
      &repr_entry<run_repr>, kRunAttributes);
}

PyTypeObject* workflow_run_node_type() {
  static PyObject* type = nullptr;
  return result_type<WorkflowNode>(
      type, "builtins.PyWorkflowRunNode",
      "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` "
      "detail view.",
      &repr_entry<node_repr>, kNodeAttributes);
}

// Copies what the status view needs and turns each status into text. It makes no Python calls, so
// it does not need the GIL. Repeated node names are passed through for node_statuses to resolve.
std::vector<NodeStatusEntry> collect_run_node_statuses(
    const std::vector<WorkflowNode>& nodes) {
  std::vector<NodeStatusEntry> out;
  out.reserve(nodes.size());
  for (const WorkflowNode& n : nodes) {
    out.push_back(NodeStatusEntry{n.node_name,
                                  std::string(workflows::text(n.status)),
                                  n.job_id, n.error});
  }
  return out;
}

PyObject* wrap_workflow_handle(std::string run_id, std::string name,
                               std::string definition_id) {
  return make(workflow_handle_type(), "PyWorkflowHandle",
              HandleValue{std::move(run_id), std::move(name),
                          std::move(definition_id)});
}

// Copies selected fields of the run and takes over the entries. The params, the parent link and
// created_at are not carried into this view.
PyObject* wrap_workflow_run_status(const WorkflowRun& run,
                                   std::vector<NodeStatusEntry> entries) {
  return make(workflow_run_status_type(), "PyWorkflowRunStatus",
              RunStatusValue{run.id, std::string(workflows::text(run.state)),
                             run.started_at, run.completed_at, run.error,
                             std::move(entries)});
}

// Taken by value: a caller that moves its record in avoids a copy, and one that passes a named
// record keeps its own.
PyObject* wrap_workflow_run(WorkflowRun run) {
  return make(workflow_run_type(), "PyWorkflowRun", std::move(run));
}

PyObject* wrap_workflow_run_node(WorkflowNode node) {
  return make(workflow_run_node_type(), "PyWorkflowRunNode", std::move(node));
}

// Returns a new list in the order of the vector, or null if one of the runs could not be wrapped.
PyObject* collect_py_workflow_runs(std::vector<WorkflowRun> runs) {
  return list_of(std::move(runs), wrap_workflow_run);
}

PyObject* collect_run_nodes(std::vector<WorkflowNode> nodes) {
  return list_of(std::move(nodes), wrap_workflow_run_node);
}

// ---- test hook ----

namespace {

// (handle, status with nodes, status without nodes, run, bare run, node,
// bare node). Names carry single quotes to show the repr does not escape.
PyObject* test_workflow_result_samples(PyObject*) {
  WorkflowRun run;
  run.id = "r'1";
  run.definition_id = "d1";
  run.params = "{\"k\":1}";
  run.state = workflows::WorkflowRunState::kCompletedWithFailures;
  run.started_at = 10;
  run.completed_at = 20;
  run.error = "boom";
  run.parent_run_id = "p1";
  run.parent_node_name = "sub";
  run.created_at = 5;
  // Sets only three fields, so the optional attributes of this run read as None. The created_at of
  // -1 shows that a negative time comes through unchanged.
  WorkflowRun bare;
  bare.id = "r2";
  bare.definition_id = "d1";
  bare.created_at = -1;

  WorkflowNode done;
  done.id = "n1";
  done.run_id = run.id;
  done.node_name = "fan'[0]";
  done.job_id = "j1";
  done.status = workflows::WorkflowNodeStatus::kCacheHit;
  done.result_hash = "h";
  // The lowest 32-bit value, written as a subtraction because 2147483648 does not fit in a 32-bit
  // int. It exercises the widening in opt_int at its limit.
  done.fan_out_count = -2147483647 - 1;
  done.started_at = 1;
  done.completed_at = 2;
  done.error = "e";
  done.compensation_job_id = "cj";
  done.compensation_started_at = 3;
  done.compensation_completed_at = 4;
  done.compensation_error = "ce";
  WorkflowNode waiting;
  waiting.id = "n2";
  waiting.run_id = run.id;
  waiting.node_name = "gate";
  waiting.status = workflows::WorkflowNodeStatus::kWaitingApproval;
  WorkflowNode again = waiting;  // the same name later: its value wins
  again.status = workflows::WorkflowNodeStatus::kSkipped;
  again.error = "skipped";

  // The two gate records stand on either side of the fan one, so the sample shows nodes=3 in the
  // repr but two keys in node_statuses().
  std::vector<WorkflowNode> nodes = {waiting, done, again};
  // run and the nodes are passed by name, so the wrappers copy them and the same records can serve
  // several samples.
  Ref items[] = {
      Ref::steal(wrap_workflow_handle(run.id, "etl'x", "d1")),
      Ref::steal(wrap_workflow_run_status(run, collect_run_node_statuses(nodes))),
      Ref::steal(wrap_workflow_run_status(bare, {})),
      Ref::steal(wrap_workflow_run(run)),
      Ref::steal(wrap_workflow_run(bare)),
      Ref::steal(wrap_workflow_run_node(done)),
      Ref::steal(wrap_workflow_run_node(waiting)),
  };
  // One failed sample fails the call. The Ref array releases the others, and the exception set by
  // the failing wrapper is passed on.
  for (const Ref& r : items) {
    if (!r) return nullptr;
  }
  // The count must equal the number of arguments that follow, since PyTuple_Pack reads exactly
  // that many.
  return PyTuple_Pack(7, items[0].get(), items[1].get(), items[2].get(),
                      items[3].get(), items[4].get(), items[5].get(),
                      items[6].get());
}

}  // namespace

// Has static lifetime because CPython keeps a pointer to the definition for as long as the
// function object lives. It stands outside the unnamed namespace, which gives it external linkage,
// so other source files can refer to it.
PyMethodDef kTestWorkflowResultSamples = {
    "TEST_workflow_result_samples",
    &function_noarg_entry<test_workflow_result_samples>, METH_NOARGS,
    "TEST_workflow_result_samples()\n--\n\n"};

}  // namespace tovrin::py
