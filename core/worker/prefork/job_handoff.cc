// SPDX-License-Identifier: Apache-2.0
// Handing one job to one prefork child.
#include "core/worker/prefork/job_handoff.h"

#include <utility>

#include "core/log.h"
#include "core/protocol/frames.h"

namespace tovrin::worker::prefork {

Handoff hand_job(PoolState& state, std::size_t i, const Job& job,
                 const std::optional<std::string>& lease, MonoTime arrived,
                 const std::optional<Bytes>& snapshot,
                 const std::vector<std::string>& disabled) {
  using Write = ChildTable::Write;
  ChildSlot slot;
  slot.job_id = job.id;
  slot.task_name = job.task_name;
  const MonoTime now = std::chrono::steady_clock::now();
  slot.started_at = now;
  // For a child that does not say when its body begins, the job counts as
  // begun here, and its timeout from its arrival: a job that waited in the
  // buffer has that much less left. (dispatch() drops it for the others.)
  slot.deadline = deadline_after(arrived, job.timeout_ms);
  slot.handoff_deadline = now + handoff_bound(job.payload.size());
  slot.payload_bytes = job.payload.size();
  slot.timeout_ms = job.timeout_ms;
  slot.retry_count = job.retry_count;
  slot.max_retries = job.max_retries;
  slot.lease = lease;
  Handoff out;
  out.placed = state.children.dispatch(
      i, std::move(slot), state.slots,
      [&](protocol::BufferedWriter& writer) {
        // Asked with the slot placed, right before the frame goes: the
        // start gate itself for a child that begins at once; for one that
        // says when its body begins, the gate of a hand-off, which charges
        // nothing until the child says so.
        if (state.children.says_start(i)) {
          if (state.hooks.hand_off && !state.hooks.hand_off(job.id)) {
            return Write::kRefused;
          }
        } else if (state.may_start && !state.may_start(job.id)) {
          return Write::kRefused;
        }
        if (snapshot) {
          auto steps = protocol::write_scheduler_frame(
              writer,
              protocol::SchedulerMessage::JobSteps{job.id, snapshot->size()},
              *snapshot);
          if (!steps.ok()) {
            out.write_error = steps.error();
            return Write::kBroken;
          }
        }
        // The claims of the live incarnation, set before it went live.
        const bool lease_capable = state.children.lease_capable(i);
        auto written = protocol::write_scheduler_frame(
            writer,
            protocol::SchedulerMessage::job_from_record(
                job, disabled, lease_capable ? lease : std::nullopt),
            job.payload);
        if (written.ok()) return Write::kWritten;
        out.write_error = written.error();
        return Write::kBroken;
      },
      &out.unsent);
  // A cancel that came while the job was on its way here.
  if (out.placed == ChildTable::Placed::kSent && state.cancels.take(job.id)) {
    forward_cancel(state, i, job.id);
  }
  return out;
}

void forward_cancel(PoolState& state, std::size_t i,
                    const std::string& job_id) {
  std::optional<ChildSlot> slot = state.slots.clone_slot(i);
  if (!slot || slot->job_id != job_id) return;  // finished meanwhile
  std::optional<protocol::ProtocolError> failed;
  state.children.with_writer(
      i, slot->generation, [&](protocol::BufferedWriter& out) {
        auto written = protocol::write_cancel_frame(out, job_id);
        if (!written.ok()) failed = written.error();
      });
  if (failed) {
    TOVRIN_LOG_WARN(kPreforkTarget, "[tovrin] failed to forward cancel for " +
                                        job_id + " to child " +
                                        std::to_string(i) + ": " +
                                        failed->message());
  }
}

bool cancel_unplaced(PoolState& state, const BufferedJob& job,
                     const sync::Sender<scheduler::JobResult>& results) {
  if (!state.cancels.take(job.job.id)) return false;
  results
      .send(
          scheduler::JobCancelled{job.job.id, job.job.task_name, 0, job.lease})
      .ignore_error();
  return true;
}

bool hand_next_buffered(PoolState& state, std::size_t i,
                        const sync::Sender<scheduler::JobResult>& results) {
  if (state.buffer.capacity() == 0) return true;
  std::optional<BufferedJob> next = state.buffer.pop();
  if (!next) return true;
  Handoff handed = hand_job(state, i, next->job, next->lease, next->arrived,
                            std::nullopt, {});
  switch (handed.placed) {
    case ChildTable::Placed::kSent:
      return true;
    case ChildTable::Placed::kRefused:
      if (state.give_back) state.give_back(next->job.id);
      return true;
    case ChildTable::Placed::kFailed:
      log_unsent(next->job.id, i, handed);
      // Reported by the child's reader already.
      if (!handed.unsent) return true;
      break;
    case ChildTable::Placed::kUnavailable:
      break;
  }
  // Another thread filled the slot, or the child is down (or its pipe
  // broke before it got the job): the job waits for the next free child,
  // unless it was cancelled meanwhile.
  if (!cancel_unplaced(state, *next, results)) {
    state.buffer.push_front(std::move(*next));
  }
  return true;
}

void log_unsent(const std::string& job_id, std::size_t i,
                const Handoff& handed) {
  TOVRIN_LOG_WARN(kPreforkTarget,
                  "[tovrin] failed to send job " + job_id + " to child " +
                      std::to_string(i) + ": " +
                      (handed.write_error ? handed.write_error->message()
                                          : std::string()) +
                      "; the child never got it");
}

}  // namespace tovrin::worker::prefork
