// SPDX-License-Identifier: Apache-2.0
// Cancels that found their job neither waiting in the buffer nor on a
// child: the job is on its way between the two (a reader took it from the
// buffer, or the dispatch loop has it from the scheduler) and is about to
// be placed. The cancel router notes the cancel here before it looks for
// the job; whoever places a job takes its note right after placing it (or
// right before buffering it). With that order one of the two always sees
// the other, and the one whose `take` succeeds delivers the cancel, so it
// is delivered once and never dropped.
//
// A note for a job that never comes (it had already finished) expires
// after kPendingCancelTtl; the table also holds at most kMaxPendingCancels.
//
// THREAD SAFETY: mu_ guards the notes; it is never held with another lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include "core/util/thread_annotations.h"
#include "core/worker/prefork/slot_table.h"

namespace tovrin::worker::prefork {

// Far longer than a job takes to get from the scheduler to a child, and
// short enough that a later attempt of a finished job is not cancelled by
// a request made for an earlier one.
inline constexpr std::chrono::milliseconds kPendingCancelTtl{1000};
inline constexpr std::size_t kMaxPendingCancels = 256;

class PendingCancels {
 public:
  // Notes a cancel for `job_id` made now.
  void note(const std::string& job_id) EXCLUDES(mu_);
  // Removes the note for `job_id`; true when there was one not yet expired
  // (the caller then delivers the cancel).
  bool take(const std::string& job_id) EXCLUDES(mu_);
  // Notes not yet expired.
  std::size_t size() EXCLUDES(mu_);

 private:
  struct Note {
    std::string job_id;
    MonoTime at;
  };
  void drop_expired(MonoTime now) REQUIRES(mu_);

  Mutex mu_;
  std::deque<Note> notes_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace tovrin::worker::prefork
