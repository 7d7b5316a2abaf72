// SPDX-License-Identifier: Apache-2.0
// The prefork watchdog and cancel router threads.
#include "core/worker/prefork/prefork_watchdog.h"

#include <utility>

#include "core/log.h"
#include "core/protocol/frames.h"
#include "core/sync/thread_name.h"
#include "core/worker/prefork/job_handoff.h"

namespace tovrin::worker::prefork {

void WatchdogStop::stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void WatchdogStop::nudge() {
  {
    MutexLock lock(mu_);
    nudged_ = true;
  }
  cv_.notify_all();
}

bool WatchdogStop::stopped() {
  MutexLock lock(mu_);
  return stopped_;
}

bool WatchdogStop::wait_for(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  MutexLock lock(mu_);
  while (!stopped_ && !nudged_) {
    if (!cv_.wait_until(lock, until)) break;
  }
  nudged_ = false;
  return stopped_;
}

namespace {

// "30 s", "2.5 s".
std::string seconds(std::chrono::milliseconds d) {
  const std::string whole = std::to_string(d.count() / 1000);
  if (d.count() % 1000 == 0) return whole + " s";
  std::string tenths = std::to_string((d.count() % 1000) / 100);
  return whole + "." + tenths + " s";
}

// A hand-off past its bound: the child is killed (its reader then gives the
// job back, never begun). Takes no writer lock: the pool's thread may be
// blocked writing the job's frame to this very child.
void end_overdue_hand_off(PoolState& state, std::size_t i, MonoTime now) {
  std::optional<ChildSlot> slot = state.slots.mark_handoff_overdue(i, now);
  if (!slot) return;
  const std::optional<pid_t> pid = state.children.running_pid(i);
  TOVRIN_LOG_WARN(
      kWatchdogTarget,
      "[tovrin] prefork child " + std::to_string(i) +
          (pid ? " (pid " + std::to_string(*pid) + ")" : std::string()) +
          " did not begin job " + slot->job_id + " within " +
          seconds(handoff_bound(slot->payload_bytes)) +
          " of its hand-off (is the child frozen, or its decode of the " +
          std::to_string(slot->payload_bytes) +
          "-byte payload stuck?); killing it, the job goes back uncharged");
  state.children.end_by_pool(i, slot->generation);
}

}  // namespace

bool watchdog_scan(PoolState& state,
                   const sync::Sender<scheduler::JobResult>& results,
                   MonoTime now) {
  for (std::size_t i = 0; i < state.slots.size(); ++i) {
    // Looked at first without the child's writer lock, which a hand-off's
    // write to a frozen child may hold.
    if (!state.slots.expired(i, now)) {
      end_overdue_hand_off(state, i, now);
      continue;
    }
    std::optional<ChildSlot> slot = state.children.expire(i, now, state.slots);
    if (!slot) continue;
    // A body that returned in time and whose answer never came is no
    // timeout: its answer is what overran.
    const bool timed_out =
        !slot->returned_at ||
        (slot->deadline && *slot->returned_at >= *slot->deadline);
    std::string error;
    if (timed_out) {
      error = "job timed out after " + std::to_string(slot->timeout_ms) + "ms";
      TOVRIN_LOG_WARN(kWatchdogTarget,
                      "[tovrin] prefork child " + std::to_string(i) +
                          " exceeded " + std::to_string(slot->timeout_ms) +
                          "ms timeout on job " + slot->job_id + ", killing");
    } else {
      error = "the answer of job " + slot->job_id + " did not come within " +
              seconds(kAnswerBound) + " of its body's return";
      TOVRIN_LOG_WARN(kWatchdogTarget, "[tovrin] prefork child " +
                                           std::to_string(i) + ": " + error +
                                           ", killing");
    }
    state.children.end_by_pool(i, slot->generation);
    scheduler::JobFailure failure =
        failure_for_slot(*slot, std::move(error), timed_out);
    if (!results.send(std::move(failure)).ok()) return false;
  }
  return true;
}

void watchdog_main(std::shared_ptr<PoolState> state,
                   sync::Sender<scheduler::JobResult> results,
                   std::shared_ptr<WatchdogStop> stop,
                   std::chrono::milliseconds period,
                   std::function<bool()> stopping) {
  // The children told of the stop so far; one whose writer is busy (a
  // large frame on its way to it) is told at a later turn, after the scan
  // that may have to end it.
  std::vector<bool> told(state->children.size(), false);
  while (!stop->wait_for(period)) {
    if (!watchdog_scan(*state, results, std::chrono::steady_clock::now())) {
      return;
    }
    if (!stopping || !stopping()) continue;
    for (std::size_t i = 0; i < state->children.size(); ++i) {
      if (told[i]) continue;
      const std::optional<bool> sent =
          state->children.send_shutdown_unless_busy(i);
      if (!sent) continue;
      told[i] = true;
      if (*sent) {
        TOVRIN_LOG_INFO(kWatchdogTarget, "[tovrin] sent shutdown to prefork "
                                         "child " + std::to_string(i));
      }
    }
  }
}
void cancel_router_main(std::shared_ptr<PoolState> state,
                        sync::Sender<scheduler::JobResult> results,
                        sync::Receiver<std::string> cancels) {
  while (std::optional<std::string> job_id = cancels.recv()) {
    // Noted before looking: a job on its way to a child is not found in
    // either place, and its placer delivers the cancel (pending_cancels.h).
    state->cancels.note(*job_id);
    // A job still waiting for a child ends here, never started.
    if (std::optional<BufferedJob> waiting = state->buffer.take(*job_id)) {
      state->cancels.take(*job_id);
      results
          .send(scheduler::JobCancelled{waiting->job.id, waiting->job.task_name,
                                        0, waiting->lease})
          .ignore_error();
      continue;
    }
    std::optional<std::size_t> i = state->slots.find_job(*job_id);
    if (!i) continue;
    // False when the job's placer took the note and delivered it.
    if (!state->cancels.take(*job_id)) continue;
    forward_cancel(*state, *i, *job_id);
  }
}

std::thread start_watchdog(std::shared_ptr<PoolState> state,
                           sync::Sender<scheduler::JobResult> results,
                           std::shared_ptr<WatchdogStop> stop,
                           std::chrono::milliseconds period,
                           std::function<bool()> stopping) {
  return std::thread([state = std::move(state), results = std::move(results),
                      stop = std::move(stop), period,
                      stopping = std::move(stopping)]() mutable {
    // "tovrin-prefork-watchdog", shortened for the OS's 15 bytes.
    sync::set_current_thread_name("pf-watchdog");
    watchdog_main(std::move(state), std::move(results), std::move(stop),
                  period, std::move(stopping));
  });
}

std::thread start_cancel_router(std::shared_ptr<PoolState> state,
                                sync::Sender<scheduler::JobResult> results,
                                sync::Receiver<std::string> cancels) {
  return std::thread([state = std::move(state), results = std::move(results),
                      cancels = std::move(cancels)]() mutable {
    // "tovrin-prefork-cancel-router", shortened for the OS's 15 bytes.
    sync::set_current_thread_name("pf-cancel-route");
    cancel_router_main(std::move(state), std::move(results),
                       std::move(cancels));
  });
}

}  // namespace tovrin::worker::prefork
