// SPDX-License-Identifier: Apache-2.0
// The workflow classes of the module: PyWorkflowBuilder, which Python code
// uses to describe a workflow graph and serialise it, and the four result
// classes the queue's workflow methods return (PyWorkflowHandle,
// PyWorkflowRunStatus, PyWorkflowRun, PyWorkflowRunNode). The result classes
// have no constructor: each instance is an immutable snapshot made here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "workflows/records.h"

namespace tovrin::py {

// The class objects, created on first use; NULL with the error set.
PyTypeObject* workflow_builder_type();
PyTypeObject* workflow_handle_type();
PyTypeObject* workflow_run_status_type();
PyTypeObject* workflow_run_type();
PyTypeObject* workflow_run_node_type();

// One node's line of a run status.
struct NodeStatusEntry {
  std::string node_name;
  std::string status;  // the node status's text
  std::optional<std::string> job_id;
  std::optional<std::string> error;
};

// The status entries of `nodes`, in order.
std::vector<NodeStatusEntry> collect_run_node_statuses(
    const std::vector<workflows::WorkflowNode>& nodes);

// New instances (NULL with the error set).
PyObject* wrap_workflow_handle(std::string run_id, std::string name,
                               std::string definition_id);
PyObject* wrap_workflow_run_status(const workflows::WorkflowRun& run,
                                   std::vector<NodeStatusEntry> entries);
PyObject* wrap_workflow_run(workflows::WorkflowRun run);
PyObject* wrap_workflow_run_node(workflows::WorkflowNode node);
// New lists of PyWorkflowRun / PyWorkflowRunNode, in order.
PyObject* collect_py_workflow_runs(std::vector<workflows::WorkflowRun> runs);
PyObject* collect_run_nodes(std::vector<workflows::WorkflowNode> nodes);

// TEST_workflow_result_samples(): one instance of each result class built
// from fixed records, for the module's tests (a test hook, added only when
// TOVRIN_TEST_HOOKS is set).
extern PyMethodDef kTestWorkflowResultSamples;

}  // namespace tovrin::py
