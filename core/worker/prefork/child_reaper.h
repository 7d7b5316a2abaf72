// SPDX-License-Identifier: Apache-2.0
// Reaps prefork children that were sent SIGKILL, on a thread of its own, so
// that a pool ending its children at a stop's deadline hands them over and
// goes on at once instead of waiting for the kernel to end each one (a
// killed interpreter can take a second to die on a loaded machine, and the
// stop has promised to be over by then).
//
// One reaper per process. Its thread starts with the first child handed
// over and, once every child handed over is reaped, waits for the next. At
// the process's exit it stops waiting and is joined: what has not died yet
// is left to init. A process made by
// fork() has no reaper thread and none of its parent's children: its copy
// starts empty.
#pragma once

#include "core/worker/prefork/child_process.h"

namespace tovrin::worker::prefork {

// Takes `child`, which the caller has sent SIGKILL, and reaps it on the
// reaper's thread once it has died. Never waits for the child to die; when
// no thread can be started, it is reaped here if it has died already, else
// at a later hand-over. Any thread; cannot fail.
void reap_later(const ChildProcess& child);

// Blocks until every child handed over so far has been reaped (tests).
void TEST_wait_for_reaper();

}  // namespace tovrin::worker::prefork
