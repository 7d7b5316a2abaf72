// SPDX-License-Identifier: Apache-2.0
// Owned references and interpreter-lock guards: the two RAII helpers every
// entry point of the binding layer leans on, so that no early return leaks
// a reference or keeps the GIL released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "python/binding/gil.h"

namespace tovrin::py {

// Owns one strong reference (or nothing). Requires the GIL wherever it is
// reset or destroyed holding a reference, except at interpreter
// finalisation: the reference is then left, never dropped (a thread the
// interpreter ends at its exit unwinds without the GIL, and the objects
// die with the process anyway).
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (NULL allowed).
  static Ref steal(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      drop(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { drop(p_); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  static void drop(PyObject* p) {
    if (p != nullptr && !interpreter_finalizing()) Py_DECREF(p);
  }
  PyObject* p_ = nullptr;
};

// Releases the GIL for its scope. REQUIRES: the GIL is held on entry.
// Nothing Python may be touched inside the scope. A thread the interpreter
// would end for taking the GIL back (it finalises on another thread) is
// parked in the destructor instead (see gil.h).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() {
    take_gil_or_park([this] { PyEval_RestoreThread(state_); });
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `f` with the GIL released and returns its result.
template <class F>
auto without_gil(F&& f) {
  GilRelease released;
  return std::forward<F>(f)();
}

}  // namespace tovrin::py
