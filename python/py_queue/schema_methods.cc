// SPDX-License-Identifier: Apache-2.0
// PyQueue schema and contract methods: migrate, is_migrated, min_contract
// and set_min_contract. The contract floor lives only in the settings
// store, so every call reads it afresh.
#include <string>

#include "core/storage/contract_floor.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/workflow_access.h"

namespace tovrin::py {

namespace {

// Builds a Python list of str, or returns nullptr with the Python error set. The list is created
// at full length with empty slots, so every slot must be filled before the list is handed out.
PyObject* string_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(
        items[i].data(), static_cast<Py_ssize_t>(items[i].size()));
    // On a failed conversion, for instance text that is not UTF-8, Ref drops the half-filled list;
    // its deallocation tolerates slots that are still empty.
    if (s == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to s, so there is no Py_DECREF here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// Takes ownership of value and drops it whether or not the insert works, because
// PyDict_SetItemString adds a reference of its own. A null value means the conversion in the
// caller's argument failed, so its pending error is left for the caller to pass on.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// Runs the core migrations first and the workflow ones second. If the workflow step fails, the
// call raises although the core migrations have already run, and their report is dropped.
PyObject* migrate(PyObject* self) {
  const QueueValue& q = queue_of(self);
  Result<storage::MigrationReport> report =
      without_gil([&] { return q.storage->run_migrations(); });
  if (!report.ok()) return raise_runtime(report.error());
  std::vector<std::string> workflow_applied;
  if (!migrate_workflow_schema(q, &workflow_applied)) return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  // The || chain stops at the first failure, so no later value is built while a Python error is
  // pending.
  if (!dict || !set_item(dict.get(), "applied", string_list(report->applied)) ||
      !set_item(dict.get(), "workflow_applied",
                string_list(workflow_applied)) ||
      !set_item(dict.get(), "archived_jobs",
                PyLong_FromUnsignedLongLong(report->archived_jobs)) ||
      !set_item(dict.get(), "schemaless", PyBool_FromLong(report->schemaless))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* is_migrated(PyObject* self) {
  const QueueValue& q = queue_of(self);
  Result<bool> migrated = without_gil([&] { return q.storage->is_migrated(); });
  // A failed read raises instead of returning False, so callers can tell "not migrated" from
  // "could not find out".
  if (!migrated.ok()) return raise_runtime(migrated.error());
  return PyBool_FromLong(*migrated);
}

// Has three outcomes: no stored floor gives kContractLevel, a stored text that parses gives its
// level, and any other text raises.
PyObject* min_contract(PyObject* self) {
  const QueueValue& q = queue_of(self);
  Result<std::optional<std::string>> stored = without_gil(
      [&] { return q.storage->get_setting(storage::kContractFloorKey); });
  if (!stored.ok()) return raise_runtime(stored.error());
  if (!stored->has_value()) {
    return PyLong_FromUnsignedLong(storage::kContractLevel);
  }
  std::optional<std::uint32_t> level =
      storage::parse_contract_level(**stored);
  // The stored level is returned as it is, without comparing it to kContractLevel;
  // check_contract_floor is consulted only for text that does not parse, to supply the error.
  if (level) return PyLong_FromUnsignedLong(*level);
  Status judged = storage::check_contract_floor(*stored);
  if (!judged.ok()) return raise_runtime(judged.error());
  // A text that is no level always fails the judge; keep a clear error.
  return raise_runtime(CoreError::config("contract floor unreadable"));
}

constexpr Param kSetMinContractParams[] = {{"level", true}};

// The two range checks leave kContractLevel as the one level that gets through. Were it 2, a call
// with 3 would raise at the first check, 1 at the second, and 2 would be written.
PyObject* set_min_contract(PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.set_min_contract", kSetMinContractParams);
  std::uint32_t level = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &level)) return nullptr;
  const std::string spoken = std::to_string(storage::kContractLevel);
  if (level > storage::kContractLevel) {
    return raise_value(CoreError::config(
        "cannot require contract " + std::to_string(level) +
        ": this build speaks contract " + spoken +
        ", so the write would lock it out of its own storage"));
  }
  if (level < storage::kContractLevel) {
    return raise_value(CoreError::config(
        "cannot require contract " + std::to_string(level) + ": " + spoken +
        " is the oldest level any build speaks, so a lower floor admits "
        "nothing extra and only obscures the dial"));
  }
  const QueueValue& q = queue_of(self);
  // Here level equals kContractLevel, so spoken is already the decimal text to store under the key
  // that min_contract reads back.
  Status written = without_gil(
      [&] { return q.storage->set_setting(storage::kContractFloorKey, spoken); });
  if (!written.ok()) return raise_value(written.error());
  Py_RETURN_NONE;
}

const PyMethodDef kMethods[] = {
    TOVRIN_PY_NOARG_METHOD(
        "migrate", migrate,
        "migrate($self)\n--\n\n"
        "Apply any pending schema changes and report what ran, as a dict:\n"
        "``applied`` (core migrations applied now), ``workflow_applied``\n"
        "(workflow migrations applied now), ``archived_jobs`` (finished jobs\n"
        "moved into the archive) and ``schemaless`` (True on Redis). A\n"
        "current database reports empty lists."),
    TOVRIN_PY_NOARG_METHOD(
        "is_migrated", is_migrated,
        "is_migrated($self)\n--\n\n"
        "Whether the core schema has been applied. A catalog read, never DDL, "
        "so\nit is safe to call against a database this process must not "
        "change."),
    TOVRIN_PY_NOARG_METHOD(
        "min_contract", min_contract,
        "min_contract($self)\n--\n\n"
        "The lowest contract level a process may speak and still open this\n"
        "storage (2 when no floor is stored)."),
    TOVRIN_PY_METHOD(
        "set_min_contract", set_min_contract,
        "set_min_contract($self, level)\n--\n\n"
        "Raise or lower that floor. Rejects a level this build does not "
        "itself\nspeak, and one below the oldest level any build speaks."),
};

}  // namespace

// The span points into a static array and carries its length, so the table needs no null entry at
// its end.
std::span<const PyMethodDef> queue_schema_methods() { return kMethods; }

}  // namespace tovrin::py
