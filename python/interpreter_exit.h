// SPDX-License-Identifier: Apache-2.0
// The process's exit while threads of ours may still run. A queue or an
// executor that outlives the interpreter's finalisation is held by a thread
// the interpreter left running (a daemon thread inside a queue call or a
// worker run, an executor's threads): exit() would destroy static objects,
// ours and the libraries', under those threads. So while one lives, the
// process ends at exit() with the status exit() was given, before any
// static destructor or earlier exit handler runs (stdio flushed first).
// Nothing changes for a process whose queues were all freed by then.
#pragma once

namespace tovrin::py::interpreter_exit {

// Arranges the check at the end of the interpreter's finalisation; once a
// process. False with the Python error set. REQUIRES the GIL.
bool install();

// Counts its owner (a queue or an executor value) as live while it lives.
// Any thread. Cannot fail.
class Live {
 public:
  Live();
  ~Live();
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  Live(Live&&) noexcept;
  Live& operator=(Live&&) noexcept { return *this; }
};

}  // namespace tovrin::py::interpreter_exit
