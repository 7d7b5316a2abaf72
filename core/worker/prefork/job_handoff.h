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

// What became of a job handed to a child:
// - kSent: written; the child runs it.
// - kRefused: the start gate (PoolState::may_start, or the hand-off's gate
//   for a child that says when its body begins) refused it: nothing was
//   written, the child stays live and free, and the caller gives the job
//   back.
// - kUnavailable: the child is not live or is busy; nothing changed.
// - kFailed: the write failed, so the child never got the whole job and
//   never started it; the child is marked dead. The slot taken back is in
//   `unsent` (empty when the child's reader took it first: it reports the
//   job then), and the caller may hand the job to another child.
struct Handoff {
  ChildTable::Placed placed = ChildTable::Placed::kUnavailable;
  std::optional<protocol::ProtocolError> write_error;
  std::optional<ChildSlot> unsent;
};

// Places `job` on child i when the child is live and free, then writes a
// job_steps frame (when `snapshot` is given) and the job frame, carrying
// `lease` only to a child that claimed "lease". For a child that says when
// its body begins, the hand-off starts now (bounded by handoff_bound())
// and the timeout waits for that start; for another, the attempt starts
// now and its deadline counts from `arrived`, when the pool received the
// job. Cannot fail: the outcome says what happened. A cancel noted for the
// job on its way is forwarded to the child right after the job.
Handoff hand_job(PoolState& state, std::size_t i, const Job& job,
                 const std::optional<std::string>& lease, MonoTime arrived,
                 const std::optional<Bytes>& snapshot,
                 const std::vector<std::string>& disabled);

// Logs a kFailed handoff of `job_id` to child i. Cannot fail.
void log_unsent(const std::string& job_id, std::size_t i, const Handoff& handed);

// Writes a cancel frame for `job_id` to child i while the child still runs
// that job; a failed write is logged. Cannot fail.
void forward_cancel(PoolState& state, std::size_t i, const std::string& job_id);

// For a job about to wait in the buffer (or go back to the scheduler): when
// a cancel came for it on its way, reports it Cancelled, never started, and
// returns true; the caller then drops it. Cannot fail.
bool cancel_unplaced(PoolState& state, const BufferedJob& job,
                     const sync::Sender<scheduler::JobResult>& results);

// Writes the next buffered job, if any, to child i (a job that does not
// fit, or whose write failed, goes back to the buffer's front for another
// child). False when the result channel is closed.
bool hand_next_buffered(PoolState& state, std::size_t i,
                        const sync::Sender<scheduler::JobResult>& results);

}  // namespace tovrin::worker::prefork
