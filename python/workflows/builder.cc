// SPDX-License-Identifier: Apache-2.0
// PyWorkflowBuilder: grows a Dag one step at a time and keeps each step's
// options, then serialises both documents for submission. A step that names
// an unknown predecessor or would close a cycle is refused when it is
// added. add_step is not atomic: after an "add_edge failed" error the step's
// node (and the edges added before the failure) stay in the graph, while the
// step is absent from step_names() and the step metadata; callers start a
// new builder.
#include <string>
#include <utility>
#include <vector>

#include "dag/graph/dag.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/workflows/workflows.h"
#include "workflows/step_metadata.h"

namespace tovrin::py {

namespace {

using workflows::StepMetadata;

// The state inside one Python PyWorkflowBuilder. A name enters step_order and step_metadata only
// at the end of a successful add_step, while dag gets it at the start, so dag can hold nodes that
// the other two lack.
struct BuilderValue {
  dag::Dag dag;
  std::vector<std::string> step_order;  // successful add_step calls, in order
  workflows::StepMetadataMap step_metadata;
};

// Passes the length explicitly, so embedded NUL bytes survive. The bytes must be valid UTF-8;
// otherwise CPython sets UnicodeDecodeError and the result is null.
PyObject* text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(),
                                     static_cast<Py_ssize_t>(s.size()));
}

// The position in this table is the index that add_step hands to a.get: 0 is name, 4 is
// max_retries, 11 is condition. Moving or inserting an entry means renumbering those calls and
// updating the signature in the add_step docstring.
constexpr Param kAddStepParams[] = {
    {"name", true},       {"task_name", true},   {"after"},
    {"queue"},            {"max_retries"},       {"timeout_ms"},
    {"priority"},         {"args_template"},     {"kwargs_template"},
    {"fan_out"},          {"fan_in"},            {"condition"},
};

// Converts every argument before taking the exclusive borrow, so a refused
// value leaves the builder as it was.
PyObject* add_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  Args a("PyWorkflowBuilder.add_step", kAddStepParams);
  if (!a.bind(args, nargs, kwnames)) return nullptr;
  std::string name;
  StepMetadata step;
  std::optional<std::vector<std::string>> after;
  // The chain stops at the first argument that fails to convert. Results go into locals, and step
  // is moved into the builder only once the graph has accepted the node and its edges.
  if (!a.get(0, &name) || !a.get(1, &step.task_name) || !a.get(2, &after) ||
      !a.get(3, &step.queue) || !a.get(4, &step.max_retries) ||
      !a.get(5, &step.timeout_ms) || !a.get(6, &step.priority) ||
      !a.get(7, &step.args_template) || !a.get(8, &step.kwargs_template) ||
      !a.get(9, &step.fan_out) || !a.get(10, &step.fan_in) ||
      !a.get(11, &step.condition)) {
    return nullptr;
  }

  // Held until the function returns, so it covers the graph change and both bookkeeping updates.
  // The value is looked up only after the borrow has succeeded.
  ExclusiveBorrow borrow(self);
  if (!borrow.ok()) return nullptr;
  BuilderValue& b = value_of<BuilderValue>(self);

  // The node goes in before its edges because add_edge names it as the edge's target.
  dag::DagResult<dag::NodeRef> node = b.dag.add_node(name);
  if (!node.ok()) {
    return raise_value("add_node failed: " + node.error().display());
  }
  // A missing `after` and an empty list have the same effect: the step gets no incoming edge. For
  // step "c" with after=["a", "b"], the loop adds a to c, then b to c.
  if (after) {
    for (const std::string& predecessor : *after) {
      dag::DagStatus edge = b.dag.add_edge(predecessor, name);
      if (!edge.ok()) {
        return raise_value("add_edge failed: " + edge.error().display());
      }
    }
  }
  // The order of these two lines matters: the map copies name as its key, then step_order takes
  // the string by move. Swapped, the metadata would be filed under a moved-from name.
  b.step_metadata.insert_or_assign(name, std::move(step));
  b.step_order.push_back(std::move(name));
  Py_RETURN_NONE;
}

// add_step takes the builder exclusively; the others share it.
PyObject* add_step_entry(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  // The method table points here instead of at add_step, so the whole body runs inside guarded,
  // with nullptr, CPython's sign for a raised exception, as the second argument.
  return guarded([&] { return add_step(self, args, nargs, kwnames); },
                 nullptr);
}

PyObject* step_count(PyObject* self) {
  // Counts finished steps, not graph nodes. After adding "a" and then failing on an edge of "b",
  // this returns 1 although the graph holds two nodes.
  return PyLong_FromSize_t(value_of<BuilderValue>(self).step_order.size());
}

PyObject* step_names(PyObject* self) {
  const auto& order = value_of<BuilderValue>(self).step_order;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(order.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < order.size(); ++i) {
    PyObject* s = text(order[i]);
    if (s == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to s, so s is not released here. If a later name
    // fails to convert, dropping the list frees the strings already stored, and its unfilled slots
    // are still null, which CPython accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// Reads the two halves from separate members: the graph from dag, the options from step_metadata.
// A graph failure is raised through raise_runtime, unlike the value errors of add_step.
PyObject* serialize(PyObject* self) {
  const BuilderValue& b = value_of<BuilderValue>(self);
  dag::DagResult<std::string> graph = b.dag.to_json();
  if (!graph.ok()) {
    return raise_runtime(
        CoreError::plain("DAG to_json failed: " + graph.error().display()));
  }
  // The step-metadata writer cannot fail: it writes into memory.
  const std::string metadata =
      workflows::serialize_step_metadata(b.step_metadata);
  Ref bytes = Ref::steal(PyBytes_FromStringAndSize(
      graph.value().data(), static_cast<Py_ssize_t>(graph.value().size())));
  if (!bytes) return nullptr;
  Ref str = Ref::steal(text(metadata));
  if (!str) return nullptr;
  // PyTuple_Pack takes its own references, so both Refs still release theirs on return.
  return PyTuple_Pack(2, bytes.get(), str.get());
}

// C++ has no zero-length arrays, so this holds one dummy entry. The constructor passes a span of
// length 0 over it, and the dummy is never seen as a parameter.
constexpr Param kNoParams[] = {{"", false}};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("PyWorkflowBuilder", std::span<const Param>(kNoParams, 0));
  if (!a.bind(args, kwargs)) return nullptr;
  return wrap_value(type, BuilderValue{});
}

PyObject* constructor_entry(PyTypeObject* type, PyObject* args,
                            PyObject* kwargs) {
  return guarded([&] { return construct(type, args, kwargs); }, nullptr);
}

const PyMethodDef kMethods[] = {
    PyMethodDef{
        "add_step", as_cfunction(&add_step_entry),
        METH_FASTCALL | METH_KEYWORDS,
        "add_step($self, name, task_name, after=None, queue=None, "
        "max_retries=None, timeout_ms=None, priority=None, "
        "args_template=None, kwargs_template=None, fan_out=None, fan_in=None, "
        "condition=None)\n--\n\n"
        "Add a step to the workflow.\n\n"
        "`after` lists the names of predecessor steps that must complete "
        "before\nthis step runs. All predecessors must already have been "
        "added."},
    TOVRIN_PY_NOARG_METHOD("step_count", step_count,
                           "step_count($self)\n--\n\n"
                           "Return the number of steps added."),
    TOVRIN_PY_NOARG_METHOD("step_names", step_names,
                           "step_names($self)\n--\n\n"
                           "Return the names of steps in insertion order."),
    TOVRIN_PY_NOARG_METHOD(
        "serialize", serialize,
        "serialize($self)\n--\n\n"
        "Serialize the DAG and its step metadata for storage.\n\n"
        "Returns `(dag_bytes, step_metadata_json)`: the UTF-8 encoded JSON of "
        "the\n`ostrel` `SerializableGraph` (no payloads), and the "
        "JSON-encoded map from\nstep name to `StepMetadata`."),
};

}  // namespace

// Builds the class on first use and keeps it in a static for the life of the process. If the build
// yields null, the cache stays empty and the next call tries again. The caller gets no reference
// of its own.
PyTypeObject* workflow_builder_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ClassDef def;
    def.name = "builtins.PyWorkflowBuilder";
    def.doc =
        "PyWorkflowBuilder()\n--\n\n"
        "Builder for a workflow DAG.\n\n"
        "Construct in Python, add steps, then call `serialize()` to "
        "produce\n`(dag_json_bytes, step_metadata_json)` for submission.";
    // The size and the deallocator must name the same value type that construct wraps, or
    // instances would be allocated or destroyed with the wrong layout.
    def.basicsize = sizeof(Instance<BuilderValue>);
    def.dealloc = &instance_dealloc<BuilderValue>;
    def.constructor = &constructor_entry;
    def.method_blocks = {kMethods};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace tovrin::py
