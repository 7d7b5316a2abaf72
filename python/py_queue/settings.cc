// SPDX-License-Identifier: Apache-2.0
// PyQueue settings methods: the flat text key-value store meant for a
// dashboard. Keys and values pass through unchanged; reserved prefixes are
// readable and writable like any other key, and no namespace applies.
#include <optional>
#include <string>

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

namespace {

// An entry's position in these tables is the index given to a.get, so reordering a table means
// changing the matching calls. get_setting and delete_setting share this one.
constexpr Param kKeyParams[] = {{"key", true}};
constexpr Param kSetParams[] = {{"key", true}, {"value", true}};
constexpr Param kSetIfParams[] = {{"key", true}, {"expected", true}, {"value", true}};

// An unset key is a normal result and comes back as None; only a storage failure raises.
PyObject* get_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  Args a("PyQueue.get_setting", kKeyParams);
  std::string key;
  // The key is copied into a std::string while the Python arguments are at hand, so the storage
  // call in the lambda touches no Python object.
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &key)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto value = without_gil([&] { return q.storage->get_setting(key); });
  if (!value.ok()) return raise_runtime(value.error());
  return py_opt_str(*value);
}

PyObject* set_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  Args a("PyQueue.set_setting", kSetParams);
  std::string key;
  std::string value;
  // Evaluation stops at the first argument that fails, so nothing is written unless both the key
  // and the value were converted.
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &key) || !a.get(1, &value)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  Status done = without_gil([&] { return q.storage->set_setting(key, value); });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

// Compare-and-set on one key. If two callers both read "5" and the first stores "6" with expected
// "5", the second call, still expecting "5", finds "6", writes nothing and returns False.
PyObject* set_setting_if(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.set_setting_if", kSetIfParams);
  std::string key;
  // Optional, so that None (the key must be unset) stays distinct from an empty string, which is a
  // value the key may hold.
  std::optional<std::string> expected;
  std::string value;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &key) ||
      !a.get(1, &expected) || !a.get(2, &value)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto written =
      without_gil([&] { return q.storage->set_setting_if(key, expected, value); });
  // Losing to another writer is reported through the returned bool; the exception is kept for
  // storage failures, so a retry loop need only test the result.
  if (!written.ok()) return raise_runtime(written.error());
  return py_bool(*written);
}

// Deleting a key that does not exist is not an error: the call returns False.
PyObject* delete_setting(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.delete_setting", kKeyParams);
  std::string key;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &key)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto existed = without_gil([&] { return q.storage->delete_setting(key); });
  if (!existed.ok()) return raise_runtime(existed.error());
  return py_bool(*existed);
}

// Fetches all the settings in one storage call first, then builds the dict from that result, so no
// storage access happens while Python objects are being made.
PyObject* list_settings(PyObject* self) {
  const QueueValue& q = queue_of(self);
  auto all = without_gil([&] { return q.storage->list_settings(); });
  if (!all.ok()) return raise_runtime(all.error());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : *all) {
    // One conversion at a time: a key that is not UTF-8 raises before the
    // value is converted with its error pending.
    Ref k = Ref::steal(py_str(key));
    if (!k) return nullptr;
    Ref v = Ref::steal(py_str(value));
    // PyDict_SetItem takes its own references, so k and v still release theirs at the end of each
    // pass. On failure the partly filled dict is dropped and the caller sees only the exception.
    if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) {
      return nullptr;
    }
  }
  return dict.release();
}

const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("get_setting", get_setting,
                     "get_setting($self, key)\n--\n\n"
                     "Get a single dashboard setting value, or ``None`` if "
                     "unset."),
    TOVRIN_PY_METHOD("set_setting", set_setting,
                     "set_setting($self, key, value)\n--\n\n"
                     "Set a dashboard setting (insert or update)."),
    TOVRIN_PY_METHOD(
        "set_setting_if", set_setting_if,
        "set_setting_if($self, key, expected, value)\n--\n\n"
        "Set a dashboard setting only if it still holds ``expected``, where\n"
        "``None`` means the key must be unset. Returns ``False`` when another\n"
        "writer got there first, so a read-modify-write caller can re-read "
        "and\nretry instead of overwriting an edit it never saw."),
    TOVRIN_PY_METHOD("delete_setting", delete_setting,
                     "delete_setting($self, key)\n--\n\n"
                     "Delete a dashboard setting. Returns ``True`` if the key "
                     "existed."),
    TOVRIN_PY_NOARG_METHOD("list_settings", list_settings,
                           "list_settings($self)\n--\n\n"
                           "Return all dashboard settings as a ``{key: "
                           "value}`` dict."),
};

}  // namespace

// Hands out a view of the static table, which lives as long as the program, so callers may keep
// it.
std::span<const PyMethodDef> queue_settings_methods() { return kMethods; }

}  // namespace tovrin::py
