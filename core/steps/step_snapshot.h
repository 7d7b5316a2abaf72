// SPDX-License-Identifier: Apache-2.0
// The step snapshot: a job's recorded steps as one byte string, shipped
// with the job to a process that cannot read its storage (a prefork child
// of an attached executor).
//
// Format
//   snapshot := metadata-line LF body
//   metadata-line := compact JSON array of entries, in the order given:
//     {"seq":i32,"step_key":str,"kind":"run"|"sleep",
//      "result_len":uint|null,"wake_at":i64|null,"created_at":i64}
//   body := the result bytes of every entry whose result_len is not null,
//     in entry order, back to back, nothing after the last.
// A JSON string never holds a raw LF, so the first LF always ends the
// metadata line whatever the step keys hold.
#pragma once

#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/steps/recorded_step.h"

namespace tovrin::steps::step_snapshot {

// The snapshot of `steps`, in the order given (never sorted). Cannot fail.
Bytes encode(const std::vector<RecordedStep>& steps);

// The recorded steps of a snapshot, each with `job_id` as its job. Checks
// the shape only (seq order and contiguity are the session's to check). On
// any fault an unavailable error naming the job and the fault; nothing is
// read past the snapshot and no length is trusted before it is checked
// against the bytes at hand.
Result<std::vector<RecordedStep>> decode(std::string_view job_id,
                                         std::string_view snapshot);

}  // namespace tovrin::steps::step_snapshot
