// SPDX-License-Identifier: Apache-2.0
// Writes the store would not take yet: outcomes, and the give-backs of jobs
// that never started. When the one write that applies an attempt's outcome
// fails because the store refuses writes for now (a full disk, a server
// restarting, a lost connection: CoreError::is_transient), the attempt
// still ran: dropping the outcome would leave the job Running until a sweep
// fails it as timed out and runs it again. The scheduler holds such
// outcomes here, each with the fence of its attempt, and applies them again
// with back-off, oldest first, under that same fence, until the store takes
// them or refuses them for good (superseded, vanished, any error that is
// not transient).
// A give-back is held the same way, whatever the refusal (one for good as
// well: a trigger, a permission, a read-only server after a failover, which
// an operator mends): until it is made the job stays Running under this
// worker's claim, and no sweep may charge it an attempt. The held
// give-backs due together are made in one write. The claim being this
// worker's, a held job may also run here once a slot of its kind is free
// (take_give_backs).
//
// THREAD SAFETY: mu_ guards the queue; it is held for in-memory work only
// and never with another lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/scheduler/job_result.h"
#include "core/storage/job_outcomes.h"
#include "core/util/thread_annotations.h"

namespace tovrin::scheduler {

// The first retry of a held outcome comes after this long; each failure
// doubles the wait up to kHeldRetryMaxMs, so a store that comes back sees
// the outcomes within a second.
inline constexpr std::int64_t kHeldRetryFirstMs = 50;
inline constexpr std::int64_t kHeldRetryMaxMs = 1000;

// A job the worker took but never started, to go back to Pending
// uncharged (ClaimStore::give_back_jobs) under its attempt's fence.
struct GiveBackWrite {
  std::string job_id;
  std::int64_t due_at = 0;  // when the job is due again (wall ms)
  // Whether the job runs on an async slot rather than a task thread.
  bool coroutine = false;
  // Cleared once too little of the job's timeout is left for it to start
  // here: it then only goes back.
  bool may_run_here = true;
  // At a stop: not given back (that would write the job's payload again,
  // seconds on SQLite), only left to the next worker's recovery, its claim
  // moved to the unstarted owner. Held while that move is refused.
  bool leave_only = false;
};

// One write waiting to be applied: an attempt's outcome or the give-back of
// a job that never started, the fence it is applied under (none:
// unfenced) and how often it was refused.
struct HeldOutcome {
  std::variant<JobResult, GiveBackWrite> write;
  std::optional<storage::ClaimFence> fence;
  bool maybe_workflow_step = true;
  std::uint32_t failures = 0;
  std::int64_t retry_at_ms = 0;  // monotonic
};

// The id of the job a held write is about.
const std::string& held_job_id(const HeldOutcome& held);

class HeldOutcomes {
 public:
  // Queues an outcome the store refused at monotonic `now_ms`, its next try
  // backed off by its count of failures. `again`: an outcome taken from
  // here and refused once more. Cannot fail.
  void hold(HeldOutcome outcome, std::int64_t now_ms, bool again = false)
      EXCLUDES(mu_);
  // Takes every held outcome, oldest first, once the first of them is due
  // (all of them are tried together, in order); none before. A taken
  // outcome's job counts as held until it is held again or settled.
  std::vector<HeldOutcome> take_due(std::int64_t now_ms) EXCLUDES(mu_);
  // Takes every held outcome, due or not.
  std::vector<HeldOutcome> take_all() EXCLUDES(mu_);
  // Takes the held give-backs `take` accepts, due or not, oldest first;
  // `take` sees each one once, in order, under the lock (it must not lock
  // anything). The others stay as they were. A taken give-back's job
  // counts as held until it is held again or settled.
  std::vector<HeldOutcome> take_give_backs(
      const std::function<bool(const GiveBackWrite&)>& take) EXCLUDES(mu_);
  // A taken outcome was applied, or dropped for good.
  void settled(const std::string& job_id) EXCLUDES(mu_);
  // Whether an outcome of the job is held or being applied (the sweeps
  // leave such a job alone).
  bool holds(const std::string& job_id) const EXCLUDES(mu_);
  std::size_t size() const EXCLUDES(mu_);
  // Whether an attempt's outcome (not only give-backs) waits for the store.
  bool holds_outcomes() const EXCLUDES(mu_);
  // Whether a give-back is held that may run here.
  bool holds_give_backs_to_run() const EXCLUDES(mu_);
  // The monotonic instant the oldest held outcome is due; none when empty.
  std::optional<std::int64_t> next_due() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::deque<HeldOutcome> queue_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::size_t> jobs_ GUARDED_BY(mu_);
};

}  // namespace tovrin::scheduler
