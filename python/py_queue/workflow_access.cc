// SPDX-License-Identifier: Apache-2.0
#include "python/py_queue/workflow_access.h"

#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"

namespace tovrin::py {

// Gives the workflow methods one shared store per queue and turns Python dicts into C++ maps for
// them. The store sits in the cell q.workflows: open_workflow_storage looks there first and fills
// it on a miss, while migrate_workflow_schema works on a store of its own and offers it to the
// cell once the migrations have succeeded. A failed open leaves the cell as it was.
workflows::WorkflowStorePtr open_workflow_storage(const QueueValue& q) {
  if (workflows::WorkflowStorePtr cached = q.workflows->get()) return cached;
  // Held with the GIL on purpose: the first call's migrations finish before
  // any other thread of this process reaches the store.
  Result<workflows::WorkflowStorePtr> opened =
      workflows::open_workflow_store(q.storage, q.namespace_, q.auto_migrate);
  if (!opened.ok()) {
    raise_runtime(opened.error());
    return nullptr;
  }
  return q.workflows->fill(std::move(opened).value());
}

bool migrate_workflow_schema(const QueueValue& q,
                             std::vector<std::string>* applied) {
  // Opened with automatic migration off, so the explicit migrate() below does the work and its
  // list can be handed back.
  Result<workflows::WorkflowStorePtr> opened =
      workflows::open_workflow_store(q.storage, q.namespace_, false);
  if (!opened.ok()) {
    raise_runtime(opened.error());
    return false;
  }
  workflows::WorkflowStorePtr store = std::move(opened).value();
  Result<std::vector<std::string>> done =
      without_gil([&] { return store->migrate(); });
  if (!done.ok()) {
    raise_runtime(done.error());
    return false;
  }
  // The GIL is held again here, and a failed migration has already returned, so its store does not
  // reach the cell.
  q.workflows->fill(std::move(store));
  *applied = std::move(done).value();
  return true;
}

namespace {

template <class V>
bool convert_map(PyObject* o, std::unordered_map<std::string, V>* out) {
  out->clear();
  if (o == Py_None) return true;
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'",
                 Py_TYPE(o)->tp_name);
    return false;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string k;
    V v{};
    // A bad entry ends the loop with the earlier entries still in out, so a caller must drop the
    // map on false.
    if (!convert(key, &k) || !convert(value, &v)) return false;
    (*out)[std::move(k)] = std::move(v);
  }
  return true;
}

}  // namespace

bool convert_bytes_map(PyObject* o,
                       std::unordered_map<std::string, Bytes>* out) {
  return convert_map(o, out);
}

bool convert_text_map(PyObject* o,
                      std::unordered_map<std::string, std::string>* out) {
  return convert_map(o, out);
}

}  // namespace tovrin::py
