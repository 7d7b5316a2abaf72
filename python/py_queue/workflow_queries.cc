// SPDX-License-Identifier: Apache-2.0
// PyQueue workflow queries: a run's status and detail, run listings by
// offset and by keyset cursor, sub-workflow runs, a prior run's node data
// and a run's definition graph. None of them writes.
#include <algorithm>
#include <string>

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/cursor.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/workflow_access.h"
#include "python/workflows/workflows.h"

namespace tovrin::py {

namespace {

using workflows::WorkflowNode;
using workflows::WorkflowRun;

constexpr Param kRunParams[] = {{"run_id", true}};

// Used by the status and detail queries, so both report an unknown id with the same text; the
// definition graph query words its own message.
std::string missing_run(const std::string& run_id) {
  return "workflow run '" + run_id + "' not found";
}

// Arguments are bound and the store opened first, then both reads run in one without_gil call. The
// lambda touches only C++ values; Python objects are built after it returns, when the interpreter
// may be used again.
PyObject* get_workflow_run_status(PyObject* self, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.get_workflow_run_status", kRunParams);
  std::string run_id;
  // The order matters: get reads what bind has sorted out, and || stops at the first failure.
  // Returning nullptr tells Python that an exception is set.
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id)) return nullptr;
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  // Declared outside the lambda because the lambda can return only the nodes. An empty run beside
  // a successful result means the id is unknown, which keeps that case apart from a storage error.
  std::optional<WorkflowRun> run;
  auto done = without_gil([&]() -> Result<std::vector<WorkflowNode>> {
    TOVRIN_ASSIGN_OR_RETURN(run, store->get_run(run_id));
    if (!run) return std::vector<WorkflowNode>();
    return store->get_nodes(run_id);
  });
  // Test the error before the run: when get_run fails, run is still empty, and the other order
  // would report a storage failure as a missing run.
  if (!done.ok()) return raise_runtime(done.error());
  if (!run) return raise_value(missing_run(run_id));
  return wrap_workflow_run_status(*run, collect_run_node_statuses(*done));
}

// Makes the same two reads as get_workflow_run_status, but converts the run and its nodes
// separately and returns them as a (run, nodes) tuple.
PyObject* get_workflow_run_detail(PyObject* self, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.get_workflow_run_detail", kRunParams);
  std::string run_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id)) return nullptr;
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  std::optional<WorkflowRun> run;
  auto done = without_gil([&]() -> Result<std::vector<WorkflowNode>> {
    TOVRIN_ASSIGN_OR_RETURN(run, store->get_run(run_id));
    if (!run) return std::vector<WorkflowNode>();
    return store->get_nodes(run_id);
  });
  if (!done.ok()) return raise_runtime(done.error());
  if (!run) return raise_value(missing_run(run_id));
  // The run is moved out here, so nothing below may read it. Holding each result in a Ref means
  // the run object is released if converting the nodes fails.
  Ref py_run = Ref::steal(wrap_workflow_run(std::move(*run)));
  if (!py_run) return nullptr;
  Ref nodes = Ref::steal(collect_run_nodes(std::move(done).value()));
  if (!nodes) return nullptr;
  // PyTuple_Pack takes its own references, so both Refs can still drop theirs on return.
  return PyTuple_Pack(2, py_run.get(), nodes.get());
}

// Keeps a page between 1 and 500 rows: 0 and -5 become 1, 50 stays 50, and 1000 becomes 500.
std::int64_t clamp_limit(std::int64_t limit) {
  return std::clamp<std::int64_t>(limit, 1, 500);
}

// None -> no filter. False with ValueError set on an unknown state text.
bool parse_state(const std::optional<std::string>& state,
                 std::optional<workflows::WorkflowRunState>* out) {
  // Cleared first so that a None state leaves the filter empty whatever the caller's variable held
  // before.
  out->reset();
  if (!state) return true;
  *out = workflows::parse_run_state(*state);
  // An empty parse result means the text names no state. It is refused, because passing it on
  // would look like no filter and list runs in every state.
  if (*out) return true;
  raise_value("invalid workflow state: " + *state);
  return false;
}

// The position in this table is the index given to Args::get below, so the two must change
// together. No entry is marked true, as run_id is above, so a call without arguments is accepted.
constexpr Param kListParams[] = {
    {"definition_name"}, {"state"}, {"limit"}, {"offset"}};

PyObject* list_workflow_runs(PyObject* self, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.list_workflow_runs", kListParams);
  std::optional<std::string> definition_name;
  std::optional<std::string> state_text;
  // These starting values are the defaults that the method's text signature promises; change both
  // places together.
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &definition_name) ||
      !a.get(1, &state_text) || !a.get(2, &limit) || !a.get(3, &offset)) {
    return nullptr;
  }
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  std::optional<workflows::WorkflowRunState> state;
  if (!parse_state(state_text, &state)) return nullptr;
  limit = clamp_limit(limit);
  // Only the lower end is bounded: -20 becomes 0, while a large offset goes to the store as it is.
  offset = std::max<std::int64_t>(offset, 0);
  auto runs = without_gil(
      [&] { return store->list_runs(definition_name, state, limit, offset); });
  if (!runs.ok()) return raise_runtime(runs.error());
  return collect_py_workflow_runs(std::move(runs).value());
}

constexpr Param kListAfterParams[] = {
    {"definition_name"}, {"state"}, {"limit"}, {"after"}};

// Pages by position instead of by row count: the `after` text is parsed into a timestamp and id,
// the store is asked for the rows beyond them, and the last row returned supplies the next cursor.
PyObject* list_workflow_runs_after(PyObject* self, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.list_workflow_runs_after", kListAfterParams);
  std::optional<std::string> definition_name;
  std::optional<std::string> state_text;
  std::int64_t limit = 50;
  std::optional<std::string> after;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &definition_name) ||
      !a.get(1, &state_text) || !a.get(2, &limit) || !a.get(3, &after)) {
    return nullptr;
  }
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  limit = clamp_limit(limit);
  std::optional<workflows::WorkflowRunState> state;
  if (!parse_state(state_text, &state)) return nullptr;
  std::optional<Cursor> cursor;
  if (!parse_after_cursor(after, &cursor)) return nullptr;
  // Stays empty when no cursor was parsed, which asks the store for the first page. Otherwise it
  // carries both parts of the cursor, since the id is needed to tell apart runs with the same
  // timestamp.
  std::optional<workflows::RunCursor> position;
  if (cursor) position = workflows::RunCursor{cursor->timestamp, cursor->id};
  auto runs = without_gil([&] {
    return store->list_runs_after(definition_name, state, limit, position);
  });
  if (!runs.ok()) return raise_runtime(runs.error());
  std::optional<std::string> next;
  // back() on an empty vector is undefined, so a page without rows skips this and leaves next
  // empty.
  if (!runs->empty()) {
    // The limit passed here is the clamped one the store was queried with. For limit=1000 a page
    // of 500 rows is described as 500 of 500, not 500 of 1000. This must happen before the rows
    // are moved out below.
    next = format_cursor(runs->size(), limit, runs->back().created_at,
                         runs->back().id);
  }
  Ref next_py = Ref::steal(optional_text(next));
  if (!next_py) return nullptr;
  Ref list = Ref::steal(collect_py_workflow_runs(std::move(runs).value()));
  if (!list) return nullptr;
  return PyTuple_Pack(2, list.get(), next_py.get());
}

constexpr Param kParentParams[] = {{"parent_run_id", true}};

// The parent run itself is not looked up, so this function raises no "not found" error of its own;
// an id without children simply yields whatever rows the store returns.
PyObject* get_child_workflow_runs(PyObject* self, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.get_child_workflow_runs", kParentParams);
  std::string parent;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &parent)) return nullptr;
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  auto runs =
      without_gil([&] { return store->get_child_workflow_runs(parent); });
  if (!runs.ok()) return raise_runtime(runs.error());
  return collect_py_workflow_runs(std::move(runs).value());
}

constexpr Param kBaseParams[] = {{"base_run_id", true}};

// Reads the nodes directly without fetching the run first. If the store returns no nodes for an
// id, the caller gets an empty list, not the ValueError that the status query raises.
PyObject* get_base_run_node_data(PyObject* self, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.get_base_run_node_data", kBaseParams);
  std::string base;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &base)) return nullptr;
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  auto nodes = without_gil([&] { return store->get_nodes(base); });
  if (!nodes.ok()) return raise_runtime(nodes.error());
  // Starting empty and appending means the list never holds unfilled slots, and an early return
  // releases it with the tuples added so far.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const WorkflowNode& n : *nodes) {
    Ref name = Ref::steal(py_str(n.node_name));
    Ref status = Ref::steal(py_str(workflows::text(n.status)));
    Ref hash = Ref::steal(py_opt_str(n.result_hash));
    // All three must exist before packing, since PyTuple_Pack would take a reference on a null
    // pointer. Those that were made are released by their Refs.
    if (!name || !status || !hash) return nullptr;
    Ref item =
        Ref::steal(PyTuple_Pack(3, name.get(), status.get(), hash.get()));
    // PyList_Append adds its own reference, so the item's Ref still drops one at the end of each
    // pass.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// Goes from run to definition in two reads, the second using the definition_id found by the first.
// Three failures are kept apart: a storage error, an unknown run, and a run whose definition is
// absent.
PyObject* get_workflow_definition_dag(PyObject* self, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.get_workflow_definition_dag", kRunParams);
  std::string run_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &run_id)) return nullptr;
  workflows::WorkflowStorePtr store = open_workflow_storage(queue_of(self));
  if (!store) return nullptr;
  std::optional<WorkflowRun> run;
  auto def = without_gil(
      [&]() -> Result<std::optional<workflows::WorkflowDefinition>> {
        TOVRIN_ASSIGN_OR_RETURN(run, store->get_run(run_id));
        if (!run) return std::optional<workflows::WorkflowDefinition>();
        return store->get_definition(run->definition_id);
      });
  if (!def.ok()) return raise_runtime(def.error());
  // Must precede the definition check: an unknown run also leaves the definition empty, and the
  // message below reads run->definition_id.
  if (!run) return raise_value("run '" + run_id + "' not found");
  if (!def->has_value()) {
    return raise_runtime(
        CoreError::plain("definition '" + run->definition_id + "' not found"));
  }
  // The reference points into def, which lives until the return. PyBytes_FromStringAndSize copies
  // the bytes, so the Python object does not depend on it.
  const Bytes& dag = (*def)->dag_data;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(dag.data()),
                                   static_cast<Py_ssize_t>(dag.size()));
}

// The text before "--" in each docstring is what Python shows as the signature. It sets no
// defaults itself, so it must follow the parameter tables and starting values above. No
// terminating null entry is needed because the table is handed out as a span with its length.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD(
        "get_workflow_run_status", get_workflow_run_status,
        "get_workflow_run_status($self, run_id)\n--\n\n"
        "Fetch a snapshot of a workflow run's state and per-node status."),
    TOVRIN_PY_METHOD(
        "get_base_run_node_data", get_base_run_node_data,
        "get_base_run_node_data($self, base_run_id)\n--\n\n"
        "Fetch node data from a prior run for incremental caching.\n\n"
        "Returns a list of ``(node_name, status, result_hash)`` tuples."),
    TOVRIN_PY_METHOD(
        "list_workflow_runs", list_workflow_runs,
        "list_workflow_runs($self, definition_name=None, state=None, "
        "limit=50, offset=0)\n--\n\n"
        "List workflow runs, optionally filtered by definition name and / or "
        "state.\n\n"
        "Used by the dashboard ``/api/workflows/runs`` endpoint. "
        "Caller-supplied ``limit`` is clamped to ``[1, 500]`` and ``offset`` "
        "floored at 0 so the endpoint can't be abused for unbounded scans."),
    TOVRIN_PY_METHOD(
        "list_workflow_runs_after", list_workflow_runs_after,
        "list_workflow_runs_after($self, definition_name=None, state=None, "
        "limit=50, after=None)\n--\n\n"
        "Keyset-paginated `list_workflow_runs`. Returns `(runs, next_cursor)`; "
        "pass `next_cursor` back as `after`. `limit` is clamped to "
        "`[1, 500]`."),
    TOVRIN_PY_METHOD(
        "get_workflow_run_detail", get_workflow_run_detail,
        "get_workflow_run_detail($self, run_id)\n--\n\n"
        "Fetch a workflow run with full per-node detail including "
        "compensation fields.\n\n"
        "Used by the dashboard ``/api/workflows/runs/{run_id}`` endpoint. "
        "Unlike ``get_workflow_run_status`` (which returns a flat tuple "
        "representation), this exposes compensation timestamps and error "
        "strings for every node."),
    TOVRIN_PY_METHOD("get_child_workflow_runs", get_child_workflow_runs,
                     "get_child_workflow_runs($self, parent_run_id)\n--\n\n"
                     "List sub-workflow runs spawned by a parent run."),
    TOVRIN_PY_METHOD(
        "get_workflow_definition_dag", get_workflow_definition_dag,
        "get_workflow_definition_dag($self, run_id)\n--\n\n"
        "Return the DAG JSON bytes for a workflow run's definition.\n\n"
        "Used by the Python visualization layer to render diagrams."),
};

}  // namespace

std::span<const PyMethodDef> queue_workflow_query_methods() { return kMethods; }

}  // namespace tovrin::py
