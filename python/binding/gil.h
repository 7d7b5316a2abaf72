// SPDX-License-Identifier: Apache-2.0
// Taking the interpreter lock from a thread that does not hold it. Such a
// thread takes it only with nothing else locked.
//
// At interpreter exit CPython ends every other thread that wants the GIL
// (3.11 to 3.13: pthread_exit, a forced unwind through whatever frames the
// thread has). Unwound, our frames would run destructors that join threads
// or wait (and a noexcept frame or a `catch (...)` on the way aborts the
// process), so a thread of ours never lets the interpreter end it: once the
// interpreter finalises, whatever wants the GIL parks its thread instead,
// where it stands, until the process ends. Every thread takes the GIL with
// nothing else locked, so a parked thread holds nothing exit waits for.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

namespace tovrin::py {

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Blocks the calling thread until the process ends, touching nothing.
// For a thread that must not take the GIL again: the interpreter finalises.
[[noreturn]] void park_thread();

// Runs `take`, a C-API call that takes the GIL, and returns what it returns.
// A thread the interpreter ends meanwhile (it finalises on another thread)
// is parked instead: the call never returns. The interpreter alone judges
// (the thread that finalises takes the GIL as usual).
template <class F>
auto take_gil_or_park(F&& take) -> decltype(take()) {
  try {
    return take();
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
}

// Gives a native thread that has no Python thread state one that lasts
// until the thread ends, so that taking and dropping the GIL on it again
// and again does not create and destroy a thread state each time. (Each
// one maps and unmaps a stack for Python frames; an unmap in a process with
// many threads interrupts every CPU it ran on, and a worker takes the GIL
// once per job.) Does nothing on a thread that already has one, such as the
// interpreter's own threads. At the thread's end the state is deleted,
// unless the interpreter is finalising by then.
// REQUIRES: the caller does not hold the GIL.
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
// REQUIRES: nothing else locked. Callers check interpreter_finalizing first
// where they can end quietly instead of being parked.
//
// Python code run in the scope may drop and take the GIL again; the
// interpreter ends the thread there when it finalises meanwhile, and the
// unwinding reaches this scope without the GIL: the destructor then parks
// the thread, so the unwinding goes no further than this scope.
class GilHold {
 public:
  GilHold()
      : state_((keep_thread_state(),
                take_gil_or_park([] { return PyGILState_Ensure(); }))),
        mine_(PyThreadState_Get()) {}
  ~GilHold() {
    if (interpreter_finalizing() && current_thread_state() != mine_) {
      park_thread();
    }
    PyGILState_Release(state_);
  }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
  PyThreadState* mine_;
};

}  // namespace tovrin::py
