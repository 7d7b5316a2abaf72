// SPDX-License-Identifier: Apache-2.0
// The lasting Python thread state of a native thread (see gil.h).
#include "python/binding/gil.h"

namespace tovrin::py {

namespace {

class KeptThreadState {
 public:
  KeptThreadState() {
    // A fresh state with the GIL taken, counted once by the GIL-state
    // machinery; the GIL is dropped at once and the count of one keeps the
    // state alive across every later Ensure/Release pair.
    (void)PyGILState_Ensure();
    state_ = PyEval_SaveThread();
  }
  ~KeptThreadState() {
    // At finalisation taking the GIL would hang or end the thread: the
    // state is left to the interpreter's own clean-up.
    if (interpreter_finalizing()) return;
    PyEval_RestoreThread(state_);
    PyGILState_Release(PyGILState_UNLOCKED);
  }
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

 private:
  PyThreadState* state_ = nullptr;
};

}  // namespace

void keep_thread_state() {
  thread_local bool checked = false;
  if (checked) return;
  checked = true;
  if (PyGILState_GetThisThreadState() != nullptr) return;
  thread_local KeptThreadState kept;
  (void)kept;
}

}  // namespace tovrin::py
