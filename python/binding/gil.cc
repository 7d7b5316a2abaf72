// SPDX-License-Identifier: Apache-2.0
// Parking a thread at interpreter exit, and the lasting Python thread state
// of a native thread (see gil.h).
#include "python/binding/gil.h"

#include <unistd.h>

namespace tovrin::py {

namespace {

class KeptThreadState {
 public:
  KeptThreadState() {
    // A fresh state with the GIL taken, counted once by the GIL-state
    // machinery; the GIL is dropped at once and the count of one keeps the
    // state alive across every later Ensure/Release pair.
    (void)take_gil_or_park([] { return PyGILState_Ensure(); });
    state_ = PyEval_SaveThread();
  }
  ~KeptThreadState() {
    // At finalisation the state is left to the interpreter's own clean-up.
    if (interpreter_finalizing()) return;
    take_gil_or_park([this] { PyEval_RestoreThread(state_); });
    PyGILState_Release(PyGILState_UNLOCKED);
  }
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

 private:
  PyThreadState* state_ = nullptr;
};

}  // namespace

void park_thread() {
  // pause() returns after each signal handler this thread happens to run.
  for (;;) pause();
}

void keep_thread_state() {
  thread_local bool checked = false;
  if (checked) return;
  checked = true;
  if (PyGILState_GetThisThreadState() != nullptr) return;
  thread_local KeptThreadState kept;
  (void)kept;
}

}  // namespace tovrin::py
