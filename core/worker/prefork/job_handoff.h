// SPDX-License-Identifier: Apache-2.0
// Handing one job to one prefork child: its slot placed and its frames
// written under the child's writer lock. The pool's dispatch loop uses it
// for jobs from the scheduler, and a child's reader for the next buffered
// job as soon as its child has answered.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/protocol/protocol_error.h"
#include "core/scheduler/job_result.h"
#include "core/sync/channel.h"
#include "core/worker/prefork/child_table.h"
#include "core/worker/prefork/job_buffer.h"

namespace tovrin::worker::prefork {

struct Handoff {
  ChildTable::Placed placed = ChildTable::Placed::kUnavailable;
  // kFailed: why the write failed, and the slot taken back (empty when the
  // child's reader took it first: it reports the job then).
  std::optional<protocol::ProtocolError> write_error;
  std::optional<ChildSlot> unsent;
  // The start gate refused the job (PoolState::may_start): nothing was
  // written, the slot is free again, and the caller gives the job back.
  bool refused = false;
};

// Places `job` on child i when the child is live and free, then writes a
// job_steps frame (when `snapshot` is given) and the job frame, carrying
// `lease` only to a child that claimed "lease". The slot's deadline counts
// from `arrived`, when the pool received the job; its start is now. Cannot
// fail: the outcome says what happened. A cancel noted for the job on its
// way is forwarded to the child right after the job.
Handoff hand_job(PoolState& state, std::size_t i, const Job& job,
                 const std::optional<std::string>& lease, bool lease_capable,
                 MonoTime arrived, const std::optional<Bytes>& snapshot,
                 const std::vector<std::string>& disabled);

// Writes a cancel frame for `job_id` to child i while the child still runs
// that job; a failed write is logged. Cannot fail.
void forward_cancel(PoolState& state, std::size_t i, const std::string& job_id);

// For a job about to wait in the buffer (or go back to the scheduler): when
// a cancel came for it on its way, reports it Cancelled, never started, and
// returns true; the caller then drops it. Cannot fail.
bool cancel_unplaced(PoolState& state, const BufferedJob& job,
                     const sync::Sender<scheduler::JobResult>& results);

// Writes the next buffered job, if any, to child i (a job that does not
// fit goes back to the buffer's front). A failed write is logged and the
// job reported as a retryable failure. False when the result channel is
// closed.
bool hand_next_buffered(PoolState& state, std::size_t i, bool lease_capable,
                        const sync::Sender<scheduler::JobResult>& results);

}  // namespace tovrin::worker::prefork
