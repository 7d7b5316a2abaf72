// SPDX-License-Identifier: Apache-2.0
// The argument binder: matches a vectorcall (or a tuple and a dict) against
// a method's parameter table, then converts each bound argument to its
// native type. Binding errors are TypeErrors in the interpreter's wording,
// naming the method as "PyQueue.get_job()"; a failed conversion keeps its
// own error and gets the note "while processing '<parameter>'".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "python/binding/errors.h"

namespace tovrin::py {

// One positional-or-keyword parameter; `required` ones have no default.
struct Param {
  const char* name;
  bool required = false;
};

// Converters: each returns false with a Python error set. None is accepted
// only by the optional forms.
bool convert(PyObject* o, std::string* out);
bool convert(PyObject* o, std::int32_t* out);
bool convert(PyObject* o, std::int64_t* out);
bool convert(PyObject* o, std::uint32_t* out);
bool convert(PyObject* o, std::uint64_t* out);
bool convert(PyObject* o, double* out);
bool convert(PyObject* o, bool* out);
// bytes, bytearray or a sequence of ints 0..255; a str is refused.
bool convert(PyObject* o, Bytes* out);

// Any sequence but a str ("Can't extract `str` to `Vec`").
bool sequence_items(PyObject* o, std::vector<PyObject*>* items);

template <class T>
bool convert(PyObject* o, std::optional<T>* out);
template <class T>
bool convert(PyObject* o, std::vector<T>* out);

template <class T>
bool convert(PyObject* o, std::optional<T>* out) {
  if (o == Py_None) {
    out->reset();
    return true;
  }
  T value{};
  if (!convert(o, &value)) return false;
  *out = std::move(value);
  return true;
}

template <class T>
bool convert(PyObject* o, std::vector<T>* out) {
  std::vector<PyObject*> items;
  if (!sequence_items(o, &items)) return false;
  std::vector<T> result;
  result.reserve(items.size());
  bool ok = true;
  for (PyObject* item : items) {
    if (ok) {
      T value{};
      ok = convert(item, &value);
      if (ok) result.push_back(std::move(value));
    }
    Py_DECREF(item);
  }
  if (ok) *out = std::move(result);
  return ok;
}

// The bound arguments of one call (borrowed; NULL when omitted).
class Args {
 public:
  static constexpr std::size_t kMaxParams = 24;

  // `qualname` is "PyQueue.get_job" (or a bare function name).
  Args(const char* qualname, std::span<const Param> params)
      : qualname_(qualname), params_(params) {}

  // Vectorcall form. False with a TypeError set on a binding failure.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Tuple-and-dict form (constructors).
  bool bind(PyObject* args, PyObject* kwargs);

  bool given(std::size_t i) const { return bound_[i] != nullptr; }
  PyObject* raw(std::size_t i) const { return bound_[i]; }

  // Converts argument i into *out, leaving the default when it was omitted.
  template <class T>
  bool get(std::size_t i, T* out) const {
    if (bound_[i] == nullptr) return true;
    if (convert(bound_[i], out)) return true;
    note(i);
    return false;
  }
  // Attaches the "while processing" note for parameter i.
  void note(std::size_t i) const;

 private:
  bool place(PyObject* name, PyObject* value);
  bool finish(Py_ssize_t nargs);

  const char* qualname_;
  std::span<const Param> params_;
  std::array<PyObject*, kMaxParams> bound_{};
};

}  // namespace tovrin::py
