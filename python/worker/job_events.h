// SPDX-License-Identifier: Apache-2.0
// Job events and middleware hooks: after the result handler recorded an
// outcome, a retrying, dead or cancelled job is announced through the
// package's queue reference (`_emit_event`) and the task's middleware
// chain (`on_timeout`, `on_retry`, `on_dead_letter`, `on_cancel`). Nothing
// here changes stored state or stops the run.
#pragma once

#include "core/scheduler/job_result.h"

namespace tovrin::py::worker {

inline constexpr const char* kWorkerTarget = "_tovrin::py_queue::worker";

// Emits the event of one handled outcome and runs its hooks. A failing
// hook is a warning on the "tovrin" logger and the next one runs; any other
// failure ends this outcome's processing with an error record. REQUIRES
// the GIL. Cannot fail.
void emit_job_event(const scheduler::ResultOutcome& outcome);

}  // namespace tovrin::py::worker
