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

bool watchdog_scan(PoolState& state,
                   const sync::Sender<scheduler::JobResult>& results,
                   MonoTime now) {
  for (std::size_t i = 0; i < state.slots.size(); ++i) {
    std::optional<ChildSlot> slot = state.children.expire(i, now, state.slots);
    if (!slot) continue;
    TOVRIN_LOG_WARN(kWatchdogTarget,
                    "[tovrin] prefork child " + std::to_string(i) +
                        " exceeded " + std::to_string(slot->timeout_ms) +
                        "ms timeout on job " + slot->job_id + ", killing");
    state.children.kill(i, slot->generation).reset();
    scheduler::JobFailure failure = failure_for_slot(
        *slot, "job timed out after " + std::to_string(slot->timeout_ms) + "ms",
        true);
    if (!results.send(std::move(failure)).ok()) return false;
  }
  return true;
}

void watchdog_main(std::shared_ptr<PoolState> state,
                   sync::Sender<scheduler::JobResult> results,
                   std::shared_ptr<WatchdogStop> stop,
                   std::chrono::milliseconds period,
                   std::function<bool()> stopping) {
  bool told = false;
  while (!stop->wait_for(period)) {
    if (!told && stopping && stopping()) {
      told = true;
      for (std::size_t i = 0; i < state->children.size(); ++i) {
        if (state->children.send_shutdown(i)) {
          TOVRIN_LOG_INFO(kWatchdogTarget, "[tovrin] sent shutdown to prefork "
                                           "child " + std::to_string(i));
        }
      }
    }
    if (!watchdog_scan(*state, results, std::chrono::steady_clock::now())) {
      return;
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
