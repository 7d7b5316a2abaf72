// SPDX-License-Identifier: Apache-2.0
// The life of a job, drawn once. Every backend changes a job's status only
// along these arrows; set_status() checks each change it makes in debug
// builds (an arrow not drawn here aborts with both statuses named).
//
//            enqueue*, retry_dead, replay
//                      |
//                      v
//   +------------> Pending ---------------------------+
//   |                  |   cancel_job, cancel cascade,   |
//   |      dequeue,    |   expiry (sweep or at claim),   |
//   |  dequeue_batch   |   revoke_task, purge_queue      v
//   |                  v                             Cancelled
//   |              Running ---- mark_cancelled --------^
//   |               |  |  |
//   +---------------+  |  +-- move_to_dlq ---------> Dead
//   retry_job,         |      (also from Pending: a job shed
//   reschedule_job,    |       before it ran)
//   requeue_job,       v
//   commit_sleep     Complete  (complete_job, complete_batch)
//
// Failed is a terminal status of stored rows that no operation writes; it
// is accepted from Running for rows written by other producers.
//
// What holds in each state:
// - Pending: in `jobs`, no execution claim counts for it (a claim row left
//   behind by a superseded attempt is purged, never trusted).
// - Running: in `jobs`, started_at set; its attempt holds the claim row
//   that fences its outcome (retry_count is the attempt number).
// - Complete, Dead, Cancelled: archived (moved to `archived_jobs` with
//   completed_at set) in the transaction that made them so, together with
//   the cancellation of their pending dependents; never in `jobs`.
//
// Arrow -> where it is made (SQL: each write guarded by the status it
// leaves; Redis: each write a compare-and-write of the document read, or a
// script that checks the status again):
// - Pending -> Running: the claim in sql/dequeue.cc (an UPDATE guarded by
//   status = Pending); the start script in redis_backend/dequeue_batch.cc.
// - Running -> Pending: retry_job, reschedule_job, requeue_job
//   (sql/completion.cc, redis_backend/job_state.cc) and commit_sleep
//   (sql/steps.cc, redis_backend/steps.cc).
// - Running -> Complete: sql/completion.cc, redis_backend/completion.cc.
// - Pending or Running -> Cancelled: sql/cancel.cc, sql/dequeue.cc;
//   redis_backend/job_state.cc, redis_backend/dequeue_batch.cc (expired at
//   claim) and redis_backend/sweeps.cc (the expiry sweep).
// - Pending or Running -> Dead: move_to_dlq in sql/cancel.cc and
//   redis_backend/dead_letters.cc.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/job.h"

namespace tovrin::storage {

constexpr bool is_valid_transition(JobStatus from, JobStatus to) {
  switch (to) {
    case JobStatus::kPending:
      return from == JobStatus::kRunning;
    case JobStatus::kRunning:
      return from == JobStatus::kPending;
    case JobStatus::kComplete:
    case JobStatus::kFailed:
      return from == JobStatus::kRunning;
    case JobStatus::kDead:
    case JobStatus::kCancelled:
      return from == JobStatus::kPending || from == JobStatus::kRunning;
  }
  return false;
}

// Debug builds abort on an arrow the diagram does not draw; release builds
// check nothing. Cannot fail otherwise.
inline void assert_valid_transition(JobStatus from, JobStatus to) {
#ifndef NDEBUG
  if (!is_valid_transition(from, to)) {
    std::fprintf(stderr, "invalid job transition %s -> %s\n",
                 std::string(status_name(from)).c_str(),
                 std::string(status_name(to)).c_str());
    std::abort();
  }
#else
  (void)from;
  (void)to;
#endif
}

// Moves `job` (as read from storage) to `to`, checking the arrow.
inline void set_status(Job& job, JobStatus to) {
  assert_valid_transition(job.status, to);
  job.status = to;
}

}  // namespace tovrin::storage
