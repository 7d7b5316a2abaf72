// SPDX-License-Identifier: Apache-2.0
// Class objects and instances. Every class is built once from a
// type spec (PyType_Spec): base object, not subclassable, no instance __dict__, no
// weak references, no GC; "builtins" as module unless the class names one.
// An instance is the object header, a borrow counter and the native value.
// Entry-point adapters wrap each method body in the fault guard and the
// shared borrow of `self`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "python/binding/errors.h"

namespace tovrin::py {

struct InstanceHeader {
  PyObject_HEAD
  // 0 free, > 0 shared borrows, -1 borrowed exclusively.
  std::atomic<std::intptr_t> borrow;
};

template <class T>
struct Instance : InstanceHeader {
  std::optional<T> value;
};

// Everything a class object is built from. `name` is the full dotted name
// ("builtins.PyJob"); `doc` starts with the signature line when the class
// has a constructor. The method and attribute arrays must live for the
// process and are given without their terminating sentinel.
struct ClassDef {
  const char* name = nullptr;
  const char* doc = nullptr;
  Py_ssize_t basicsize = 0;
  destructor dealloc = nullptr;
  newfunc constructor = nullptr;
  reprfunc repr = nullptr;
  std::vector<std::span<const PyMethodDef>> method_blocks;
  std::vector<std::span<const PyGetSetDef>> attribute_blocks;
};

// Builds the class object (new reference), or NULL with the error set.
PyObject* build_class(const ClassDef& def);

template <class T>
void instance_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  static_cast<Instance<T>*>(reinterpret_cast<InstanceHeader*>(self))
      ->value.~optional();
  type->tp_free(self);
  Py_DECREF(type);
}

template <class T>
T& value_of(PyObject* self) {
  return *static_cast<Instance<T>*>(reinterpret_cast<InstanceHeader*>(self))
              ->value;
}

// Allocates an instance of `type` holding `value`; NULL with the error set.
template <class T>
PyObject* wrap_value(PyTypeObject* type, T&& value) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* inst = static_cast<Instance<std::decay_t<T>>*>(
      reinterpret_cast<InstanceHeader*>(obj));
  new (&inst->borrow) std::atomic<std::intptr_t>(0);
  new (&inst->value) std::optional<std::decay_t<T>>(std::forward<T>(value));
  return obj;
}

// A shared borrow of an instance for one call; fails with RuntimeError
// "Already mutably borrowed" while an exclusive borrow is held.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* self)
      : counter_(&reinterpret_cast<InstanceHeader*>(self)->borrow) {
    std::intptr_t cur = counter_->load(std::memory_order_relaxed);
    while (cur >= 0) {
      if (counter_->compare_exchange_weak(cur, cur + 1,
                                          std::memory_order_acquire)) {
        held_ = true;
        return;
      }
    }
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() {
    if (held_) counter_->fetch_sub(1, std::memory_order_release);
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  bool ok() const { return held_; }

 private:
  std::atomic<std::intptr_t>* counter_;
  bool held_ = false;
};

// An exclusive borrow of an instance for one change of its value; fails
// with RuntimeError "Already borrowed" while any other borrow is held.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyObject* self)
      : counter_(&reinterpret_cast<InstanceHeader*>(self)->borrow) {
    std::intptr_t expected = 0;
    if (counter_->compare_exchange_strong(expected, -1,
                                          std::memory_order_acquire)) {
      held_ = true;
      return;
    }
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() {
    if (held_) counter_->store(0, std::memory_order_release);
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool ok() const { return held_; }

 private:
  std::atomic<std::intptr_t>* counter_;
  bool held_ = false;
};

using FastBody = PyObject* (*)(PyObject* self, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames);
using NoArgBody = PyObject* (*)(PyObject* self);
using GetterBody = PyObject* (*)(PyObject* self);

// Method of an instance: guard, shared borrow, body.
template <FastBody Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded(
      [&]() -> PyObject* {
        SharedBorrow borrow(self);
        if (!borrow.ok()) return nullptr;
        return Body(self, args, nargs, kwnames);
      },
      nullptr);
}

template <NoArgBody Body>
PyObject* noarg_entry(PyObject* self, PyObject*) {
  return guarded(
      [&]() -> PyObject* {
        SharedBorrow borrow(self);
        if (!borrow.ok()) return nullptr;
        return Body(self);
      },
      nullptr);
}

template <NoArgBody Body>
PyObject* repr_entry(PyObject* self) {
  return noarg_entry<Body>(self, nullptr);
}

template <GetterBody Body>
PyObject* getter_entry(PyObject* self, void*) {
  return noarg_entry<Body>(self, nullptr);
}

// Module-level functions: guard only (self is the module).
template <FastBody Body>
PyObject* function_entry(PyObject* module, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return Body(module, args, nargs, kwnames); }, nullptr);
}

template <NoArgBody Body>
PyObject* function_noarg_entry(PyObject* module, PyObject*) {
  return guarded([&] { return Body(module); }, nullptr);
}

// PyMethodDef.ml_meth for a fastcall entry (the cast through a plain
// function pointer is the documented way to store one).
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace tovrin::py

#define TOVRIN_PY_METHOD(name, body, doc)                                 \
  PyMethodDef {                                                           \
    name, ::tovrin::py::as_cfunction(&::tovrin::py::method_entry<body>), \
        METH_FASTCALL | METH_KEYWORDS, doc                                \
  }
#define TOVRIN_PY_NOARG_METHOD(name, body, doc)                          \
  PyMethodDef {                                                          \
    name, ::tovrin::py::as_cfunction(&::tovrin::py::noarg_entry<body>), \
        METH_NOARGS, doc                                                 \
  }
