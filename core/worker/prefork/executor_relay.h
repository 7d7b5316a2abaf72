// SPDX-License-Identifier: Apache-2.0
// ExecutorRelay: what a prefork pool running for an attached executor
// forwards to that executor's connection: progress and task logs (as a
// ReportSink), step commits and per-job lookups. Installed in the pool
// after the attachment's threads run; a worker's pool has none, and then
// sends progress and task logs to its own sink and refuses step commits.
// All calls may come from any of the pool's threads and never take the GIL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/protocol/scheduler_message.h"
#include "core/result.h"
#include "core/steps/recorded_step.h"
#include "core/storage/step_store.h"
#include "core/util/thread_annotations.h"
#include "core/worker/prefork/report_sink.h"

namespace tovrin::worker::prefork {

// One step commit a child asked for, as relayed to the scheduler.
struct StepCommitRequest {
  std::optional<std::int64_t> wake_at;
  std::string job_id;
  std::string step_key;
  // The lease of the dispatch that commits: the commit goes out under it,
  // never under a later dispatch's.
  std::optional<std::string> lease;
  Bytes payload;  // empty for a sleep
  // The pool's limit in milliseconds; zero or less: none.
  std::int64_t timeout_ms = 0;
  std::int32_t seq = 0;
  storage::StepKind kind = storage::StepKind::kRun;
};

// What the scheduler's frames set up for one dispatch of a job, handed to
// the pool whole when it takes the job. The dispatch owns it from then on:
// the finishing of another dispatch of the same job (same lease, or none)
// can never take it away.
struct RelayedDispatch {
  // None when the scheduler gave the dispatch no lease.
  std::optional<std::string> lease;
  std::vector<std::string> disabled_middleware;
  // The recorded steps shipped ahead of the job (empty when none were).
  std::vector<steps::RecordedStep> steps;
  // Set instead when the snapshot did not decode (or could not be had):
  // why. Such a dispatch is refused, never run without its steps.
  std::optional<std::string> steps_error;
};

class ExecutorRelay : public ReportSink {
 public:
  // The scheduler's step_ack, or a refusing one; never fails otherwise.
  virtual protocol::SchedulerMessage::StepAck commit_step(
      StepCommitRequest request) = 0;
  // The oldest dispatch of `job_id` handed to the pool and not yet taken,
  // taken now: the pool calls it once per job it receives, in the order
  // received, so each attempt keeps the lease, middleware and steps it came
  // with even when the job was dispatched again before the pool took the
  // first.
  virtual RelayedDispatch take_dispatch(const std::string& job_id) = 0;
};

}  // namespace tovrin::worker::prefork

namespace tovrin::worker::prefork {

// The pool's slot for its relay: filled once the attachment runs, read by
// the dispatcher and the child readers. Each read copies the reference
// under the lock and uses it after releasing it.
class RelaySlot {
 public:
  void install(std::shared_ptr<ExecutorRelay> relay) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    relay_ = std::move(relay);
  }
  std::shared_ptr<ExecutorRelay> get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return relay_;
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<ExecutorRelay> relay_ GUARDED_BY(mu_);
};

}  // namespace tovrin::worker::prefork
