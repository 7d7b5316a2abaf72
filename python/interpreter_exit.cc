// SPDX-License-Identifier: Apache-2.0
// The end-of-finalisation check and the count of live queues and executors.
#include "python/interpreter_exit.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tovrin::py::interpreter_exit {

namespace {

std::atomic<std::int64_t> g_live{0};

// Registered last of all exit handlers, so exit() runs it first.
void before_static_destructors(int status, void*) {
  if (g_live.load() == 0) return;
  std::fflush(nullptr);
  _exit(status);
}

// The interpreter's last act in Py_FinalizeEx, on the thread that exits.
void at_interpreter_end() {
  if (g_live.load() == 0) return;
  (void)on_exit(&before_static_destructors, nullptr);
}

}  // namespace

bool install() {
  static bool installed = false;
  if (installed) return true;
  if (Py_AtExit(&at_interpreter_end) != 0) {
    PyErr_SetString(PyExc_RuntimeError,
                    "could not register the exit check (too many exit "
                    "functions)");
    return false;
  }
  installed = true;
  return true;
}

Live::Live() { g_live.fetch_add(1); }
Live::Live(Live&&) noexcept { g_live.fetch_add(1); }
Live::~Live() { g_live.fetch_sub(1); }

}  // namespace tovrin::py::interpreter_exit
