// SPDX-License-Identifier: Apache-2.0
// Taking the interpreter lock from a native thread. Such a thread takes it
// only with nothing else locked, and first checks that the interpreter is
// not finalising (taking the lock then would hang or kill the thread).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovrin::py {

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Holds the GIL for its scope, from a thread that may not hold it.
// REQUIRES: nothing else locked; the caller checked interpreter_finalizing.
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace tovrin::py
