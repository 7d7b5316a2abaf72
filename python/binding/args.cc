// SPDX-License-Identifier: Apache-2.0
// Argument binding and the native conversions behind every entry point.
#include "python/binding/args.h"

#include <climits>
#include <limits>

#include "python/binding/ref.h"

namespace tovrin::py {

namespace {

// Matches the arguments of a Python call to the parameter slots in bound_ and converts single
// Python objects to C++ values. Both bind overloads work in the same order: refuse surplus
// positionals, fill slots from the left, hand keywords to place, and let finish report required
// slots still empty. Failure is a false return with a Python exception set, so callers must stop
// and pass it on.
const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Returns false every time, so a converter can raise and fail in one return statement.
bool wrong_type(PyObject* o, const char* expected) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'",
               type_name(o), expected);
  return false;
}

// The integer value of `o` as a long long, or the overflow direction.
bool index_value(PyObject* o, long long* value, int* overflow) {
  // PyNumber_Index takes ints and objects with __index__; a float raises TypeError instead of
  // being truncated.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  *value = PyLong_AsLongLongAndOverflow(index.get(), overflow);
  // -1 is a legal value as well as the error mark, so only a pending exception means failure. A
  // value out of range also gives -1 but sets no exception: this returns true and the caller must
  // check overflow.
  return !(*value == -1 && PyErr_Occurred());
}

template <class T>
bool convert_signed(PyObject* o, T* out) {
  long long v = 0;
  int overflow = 0;
  if (!index_value(o, &v, &overflow)) return false;
  // overflow has to be tested on its own, because v is then -1, which would pass both range
  // checks.
  if (overflow != 0 || v < std::numeric_limits<T>::min() ||
      v > std::numeric_limits<T>::max()) {
    raise_overflow();
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

template <class T>
bool convert_unsigned(PyObject* o, T* out) {
  long long v = 0;
  int overflow = 0;
  if (!index_value(o, &v, &overflow)) return false;
  // v is -1 on overflow in either direction, so its sign counts only when overflow is 0. Otherwise
  // 9223372036854775808 would be refused here as negative.
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    raise_overflow();
    return false;
  }
  if (overflow > 0) {
    // Above LLONG_MAX: only a 64-bit unsigned target can hold it.
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) return false;
    unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
    // 18446744073709551615 equals the error mark but is valid; the exception check tells them
    // apart. For larger values Python's own error is replaced, so every range failure is raised
    // through raise_overflow.
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      raise_overflow();
      return false;
    }
    if (u > std::numeric_limits<T>::max()) {
      raise_overflow();
      return false;
    }
    *out = static_cast<T>(u);
    return true;
  }
  if (static_cast<unsigned long long>(v) > std::numeric_limits<T>::max()) {
    raise_overflow();
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

}  // namespace

bool convert(PyObject* o, std::string* out) {
  if (!PyUnicode_Check(o)) return wrong_type(o, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return false;
  // The buffer belongs to the str object, so it is copied; using the size keeps embedded zero
  // bytes.
  out->assign(data, static_cast<std::size_t>(size));
  return true;
}

bool convert(PyObject* o, std::int32_t* out) { return convert_signed(o, out); }
bool convert(PyObject* o, std::int64_t* out) { return convert_signed(o, out); }
bool convert(PyObject* o, std::uint32_t* out) {
  return convert_unsigned(o, out);
}
bool convert(PyObject* o, std::uint64_t* out) {
  return convert_unsigned(o, out);
}

bool convert(PyObject* o, double* out) {
  double v = PyFloat_AsDouble(o);
  // -1.0 is also a legal value, so the pending exception decides.
  if (v == -1.0 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool convert(PyObject* o, bool* out) {
  // Only True and False pass; the ints 0 and 1 are refused.
  if (!PyBool_Check(o)) return wrong_type(o, "bool");
  *out = (o == Py_True);
  return true;
}

bool sequence_items(PyObject* o, std::vector<PyObject*>* items) {
  // A str is itself a sequence, so "abc" would otherwise be split into three strings.
  if (PyUnicode_Check(o)) {
    raise_type("Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) return wrong_type(o, "Sequence");
  Ref fast = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!fast) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** raw = PySequence_Fast_ITEMS(fast.get());
  items->clear();
  items->reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The items are borrowed from fast, which is released on return. Each gets a reference of its
    // own, and after success the caller must release every one.
    Py_INCREF(raw[i]);
    items->push_back(raw[i]);
  }
  return true;
}

bool convert(PyObject* o, Bytes* out) {
  if (PyBytes_Check(o)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out->assign(data, data + PyBytes_GET_SIZE(o));
    return true;
  }
  if (PyByteArray_Check(o)) {
    const auto* data =
        reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    out->assign(data, data + PyByteArray_GET_SIZE(o));
    return true;
  }
  std::vector<PyObject*> items;
  if (!sequence_items(o, &items)) return false;
  Bytes result;
  result.reserve(items.size());
  bool ok = true;
  // The loop runs to the end even after a failure, because each item's reference must still be
  // released.
  for (PyObject* item : items) {
    if (ok) {
      std::uint32_t byte = 0;
      ok = convert_unsigned(item, &byte);
      // The value is read as 32 bits and then narrowed: 255 is kept, 256 overflows.
      if (ok && byte > 255) {
        raise_overflow();
        ok = false;
      }
      if (ok) result.push_back(static_cast<std::uint8_t>(byte));
    }
    Py_DECREF(item);
  }
  // Assigned only on success, so a bad item leaves *out as it was.
  if (ok) *out = std::move(result);
  return ok;
}

void Args::note(std::size_t i) const {
  add_note_to_current(std::string("while processing '") + params_[i].name +
                      "'");
}

bool Args::place(PyObject* name, PyObject* value) {
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, params_[i].name) == 0) {
      // The slot was already filled by a positional or an earlier keyword. An explicit None is a
      // non-null object and counts as filled.
      if (bound_[i] != nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "%s() got multiple values for argument '%s'", qualname_,
                     params_[i].name);
        return false;
      }
      bound_[i] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
               qualname_, name);
  return false;
}

bool Args::finish(Py_ssize_t) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].required && bound_[i] == nullptr) {
      missing.push_back(params_[i].name);
    }
  }
  if (missing.empty()) return true;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Three missing names read 'a', 'b' and 'c'; two read 'a' and 'b'.
    if (i > 0) names += (i + 1 == missing.size()) ? " and " : ", ";
    names += "'";
    names += missing[i];
    names += "'";
  }
  PyErr_Format(PyExc_TypeError,
               "%s() missing %zu required positional argument%s: %s",
               qualname_, missing.size(), missing.size() == 1 ? "" : "s",
               names.c_str());
  return false;
}

// Vectorcall form: keyword values follow the positionals in args, and kwnames holds their names in
// the same order. With nargs 2, the first keyword's value is args[2]. nargs must be the plain
// count, without the vectorcall offset flag.
bool Args::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto n = static_cast<Py_ssize_t>(params_.size());
  if (nargs > n) {
    PyErr_Format(PyExc_TypeError,
                 "%s() takes %zd positional argument%s but %zd %s given",
                 qualname_, n, n == 1 ? "" : "s", nargs,
                 nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound_[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!place(PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) return false;
    }
  }
  return finish(nargs);
}

// Tuple and dict form; either may be null, meaning no arguments of that sort.
bool Args::bind(PyObject* args, PyObject* kwargs) {
  Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  auto n = static_cast<Py_ssize_t>(params_.size());
  if (nargs > n) {
    PyErr_Format(PyExc_TypeError,
                 "%s() takes %zd positional argument%s but %zd %s given",
                 qualname_, n, n == 1 ? "" : "s", nargs,
                 nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    bound_[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  }
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A dict can hold keys of other types, and the name comparison in place needs a str.
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings",
                     qualname_);
        return false;
      }
      if (!place(key, value)) return false;
    }
  }
  return finish(nargs);
}

}  // namespace tovrin::py
