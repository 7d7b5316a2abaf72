// SPDX-License-Identifier: Apache-2.0
// The common frame of the PyQueue workflow methods: the queue's workflow
// store (opened once, with the workflow migrations when the queue
// migrates automatically), the workflow half of migrate(), and the
// argument converters the workflow methods share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "core/json/json.h"
#include "python/py_queue/queue.h"
#include "workflows/ops/node_outcomes.h"
#include "workflows/store/store.h"

namespace tovrin::py {

// The queue's workflow store; NULL with RuntimeError set when it cannot be
// opened (the next call tries again). REQUIRES the GIL.
workflows::WorkflowStorePtr open_workflow_storage(const QueueValue& q);

// Applies the pending workflow migrations through a fresh store (GIL
// released while it works) and fills the cell when empty. False with
// RuntimeError set on failure. REQUIRES the GIL.
bool migrate_workflow_schema(const QueueValue& q,
                             std::vector<std::string>* applied);

// The queue's result retention for the jobs workflow methods create.
inline std::optional<std::int64_t> workflow_result_ttl(const QueueValue& q) {
  return q.result_ttl_ms;
}

// dict[str, bytes-like] and dict[str, str]; None gives an empty map.
bool convert_bytes_map(PyObject* o,
                       std::unordered_map<std::string, Bytes>* out);
bool convert_text_map(PyObject* o,
                      std::unordered_map<std::string, std::string>* out);

}  // namespace tovrin::py
