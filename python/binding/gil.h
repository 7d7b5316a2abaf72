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

// Gives a native thread that has no Python thread state one that lasts
// until the thread ends, so that taking and dropping the GIL on it again
// and again does not create and destroy a thread state each time. (Each
// one maps and unmaps a stack for Python frames; an unmap in a process with
// many threads interrupts every CPU it ran on, and a worker takes the GIL
// once per job.) Does nothing on a thread that already has one, such as the
// interpreter's own threads. At the thread's end the state is deleted,
// unless the interpreter is finalising by then.
// REQUIRES: the caller does not hold the GIL; interpreter not finalising.
void keep_thread_state();

// The thread state that holds the GIL now (none: nobody, or, from 3.12,
// not this thread).
inline PyThreadState* current_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// Holds the GIL for its scope, from a thread that may not hold it.
// REQUIRES: nothing else locked; the caller checked interpreter_finalizing.
//
// The interpreter ends a thread that wants the GIL back while it finalises
// on another thread (pthread_exit, which unwinds this scope): the thread
// then no longer holds the GIL, and the destructor gives nothing back.
class GilHold {
 public:
  GilHold()
      : state_((keep_thread_state(), PyGILState_Ensure())),
        mine_(PyThreadState_Get()) {}
  ~GilHold() {
    if (interpreter_finalizing() && current_thread_state() != mine_) return;
    PyGILState_Release(state_);
  }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
  PyThreadState* mine_;
};

}  // namespace tovrin::py
