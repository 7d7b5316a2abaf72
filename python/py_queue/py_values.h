// SPDX-License-Identifier: Apache-2.0
// Plain Python values built from stored records: texts, optional integers,
// byte strings, and dicts and tuples whose members are listed in a fixed
// order. Every builder returns a new reference or NULL with the error set,
// and consumes the references it is handed even when it fails, so a caller
// can write `ordered_dict({{"id", py_str(e.id)}, ...})` without cleanup.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "python/binding/ref.h"

namespace tovrin::py {

inline PyObject* py_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

inline PyObject* py_opt_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return py_str(*s);
}

inline PyObject* py_int(std::int64_t v) { return PyLong_FromLongLong(v); }

inline PyObject* py_opt_int(const std::optional<std::int64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLongLong(*v);
}

inline PyObject* py_opt_int(const std::optional<std::int32_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLong(*v);
}

inline PyObject* py_bool(bool v) { return PyBool_FromLong(v); }

inline PyObject* py_bytes(const Bytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                   static_cast<Py_ssize_t>(b.size()));
}

// A new dict with the members in the given order. Consumes every value.
inline PyObject* ordered_dict(
    std::initializer_list<std::pair<const char*, PyObject*>> members) {
  Ref dict = Ref::steal(PyDict_New());
  bool ok = static_cast<bool>(dict);
  for (const auto& [key, value] : members) {
    Ref owned = Ref::steal(value);
    if (ok && (!owned || PyDict_SetItemString(dict.get(), key, owned.get()) < 0)) {
      ok = false;
    }
  }
  return ok ? dict.release() : nullptr;
}

// A new tuple of the given items. Consumes every item.
inline PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  bool ok = static_cast<bool>(tuple);
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    if (item == nullptr) ok = false;
    if (ok) {
      PyTuple_SET_ITEM(tuple.get(), i, item);
    } else {
      Py_XDECREF(item);
    }
    ++i;
  }
  return ok ? tuple.release() : nullptr;
}

// A new list with one converted element per record, in order. `convert`
// returns a new reference or NULL.
template <class T, class F>
PyObject* list_of(const std::vector<T>& records, F&& convert) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = convert(records[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace tovrin::py
