// SPDX-License-Identifier: Apache-2.0
// What one job attempt ended with (JobResult: success, failure, cancelled,
// slept), as the worker pool reports it, and what the result handler made of
// it (ResultOutcome), one per reported result. The result loop turns
// Retrying, Dead and Cancelled outcomes into job events and middleware
// hooks; the other kinds raise none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/json/json.h"

namespace tovrin::scheduler {

// The task returned; `result` is its encoded return value.
//
// Every kind carries `lease`: the lease of the dispatch it answers, which
// every pool stamps on what it reports. The result handler applies an
// outcome only under that dispatch: one from an attempt that was failed
// (timed out) and dispatched again answers an older lease than the job's
// current dispatch and is dropped as superseded, never applied under the
// newer claim. An attached executor's outcome frame goes out under it too.
struct JobSuccess {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  std::int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
  // The attempt ran longer than the job's timeout, so the timeout sweep may
  // have failed the job meanwhile. The pool then leaves the report of the
  // success to the result handler, which knows whether it was applied.
  bool past_timeout = false;
};

// The task raised or was ended. `retry_count` is the attempt that failed
// (the job's retry count when it was dispatched); `should_retry` is the
// task's own retry decision; `timed_out` marks an attempt ended by its
// time-out. `logged`: the pool has logged the attempt's failure, as a
// warning when attempt_retried holds and as an error when not; the result
// handler logs the failures nobody logged (a time-out, a dead worker's job)
// so that every job that ends dead leaves one error record.
struct JobFailure {
  std::string job_id;
  std::string task_name;
  std::string error;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::int64_t wall_time_ns = 0;
  bool should_retry = true;
  bool timed_out = false;
  std::optional<std::string> lease;
  bool logged = false;
};

// The task noticed a cancel request and stopped.
struct JobCancelled {
  std::string job_id;
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
};

// The attempt ended in a durable sleep that storage already committed: the
// job is Pending again, due at `wake_at` (Unix ms, as storage settled it).
struct JobSlept {
  std::string job_id;
  std::string task_name;
  std::int64_t wake_at = 0;
  std::int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
};

using JobResult = std::variant<JobSuccess, JobFailure, JobCancelled, JobSlept>;

// Stamps the lease of the dispatch the result answers. Cannot fail.
inline void set_lease(JobResult& result, std::optional<std::string> lease) {
  std::visit([&](auto& r) { r.lease = std::move(lease); }, result);
}

inline const std::optional<std::string>& lease_of(const JobResult& result) {
  return std::visit(
      [](const auto& r) -> const std::optional<std::string>& {
        return r.lease;
      },
      result);
}

// The job id every variant carries. Cannot fail.
inline const std::string& job_id_of(const JobResult& result) {
  return std::visit(
      [](const auto& r) -> const std::string& { return r.job_id; }, result);
}

enum class OutcomeKind : std::uint8_t {
  kCompleted,   // complete and archived
  kRetrying,    // Pending again at its back-off time, one more retry counted
  kDead,        // archived Dead with a dead-letter entry (or vanished)
  kCancelled,   // archived Cancelled
  kSuperseded,  // the attempt no longer held the job: nothing was changed
  kSlept,       // nothing written: the sleep was committed before
  kHeld,        // storage refused the write for now: the scheduler holds the
                // outcome and applies it later (Scheduler::retry_held)
};

// What the handler did with one result. Fields a kind does not carry stay
// at their defaults: Superseded carries only `job_id`; `queue` is set for
// Retrying, Dead, Cancelled and Slept (the job's queue as read back from
// storage, empty when the job can no longer be found); `error` and
// `timed_out` for Retrying and Dead; `retry_count` (the failed attempt, as
// reported) for Retrying; `wake_at` for Slept.
struct ResultOutcome {
  OutcomeKind kind = OutcomeKind::kSuperseded;
  std::string job_id;
  std::string task_name;
  std::string queue;
  std::string error;
  std::int64_t wall_time_ns = 0;
  std::int64_t wake_at = 0;
  std::int32_t retry_count = 0;
  bool timed_out = false;
  // False when the job's dispatch showed it belongs to no workflow node.
  bool maybe_workflow_step = true;

  bool operator==(const ResultOutcome&) const = default;

  static ResultOutcome completed(std::string job_id, std::string task_name,
                                 std::int64_t wall_time_ns) {
    ResultOutcome o;
    o.kind = OutcomeKind::kCompleted;
    o.job_id = std::move(job_id);
    o.task_name = std::move(task_name);
    o.wall_time_ns = wall_time_ns;
    return o;
  }
  static ResultOutcome superseded(std::string job_id) {
    ResultOutcome o;
    o.kind = OutcomeKind::kSuperseded;
    o.job_id = std::move(job_id);
    return o;
  }
  static ResultOutcome held(std::string job_id) {
    ResultOutcome o;
    o.kind = OutcomeKind::kHeld;
    o.job_id = std::move(job_id);
    return o;
  }
  // Retrying or Dead from the failure it reports.
  static ResultOutcome failed(OutcomeKind kind, JobFailure failure,
                              std::string queue) {
    ResultOutcome o;
    o.kind = kind;
    o.job_id = std::move(failure.job_id);
    o.task_name = std::move(failure.task_name);
    o.queue = std::move(queue);
    o.error = std::move(failure.error);
    o.wall_time_ns = failure.wall_time_ns;
    o.retry_count = kind == OutcomeKind::kRetrying ? failure.retry_count : 0;
    o.timed_out = failure.timed_out;
    return o;
  }
  static ResultOutcome cancelled(JobCancelled c, std::string queue) {
    ResultOutcome o;
    o.kind = OutcomeKind::kCancelled;
    o.job_id = std::move(c.job_id);
    o.task_name = std::move(c.task_name);
    o.queue = std::move(queue);
    o.wall_time_ns = c.wall_time_ns;
    return o;
  }
  static ResultOutcome slept(JobSlept s, std::string queue) {
    ResultOutcome o;
    o.kind = OutcomeKind::kSlept;
    o.job_id = std::move(s.job_id);
    o.task_name = std::move(s.task_name);
    o.queue = std::move(queue);
    o.wall_time_ns = s.wall_time_ns;
    o.wake_at = s.wake_at;
    return o;
  }
};

}  // namespace tovrin::scheduler
