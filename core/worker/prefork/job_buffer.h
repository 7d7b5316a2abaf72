// SPDX-License-Identifier: Apache-2.0
// The job buffer: jobs the scheduler handed to the prefork pool while every
// child was busy. They wait here, in the parent, not in a child's pipe: a
// child still holds one job at a time, and the reader of a child that has
// just answered takes the next one from here at once, with no storage round
// trip between one job and the next.
//
// A job waits at most until its `give_back_at`, well before its timeout
// could run out in storage (the timeout there counts from the claim); the
// pool then gives it back to the scheduler, which puts it back to Pending,
// so no job is failed as timed out without having run.
//
// Buffering is for worker mode only (it is on only with a give-back, which
// a worker installs): a job waits here with its lease alone, as a worker's
// dispatch has no middleware to disable and ships no recorded steps. An
// executor's dispatch, which carries both, never waits here.
//
// THREAD SAFETY: mu_ guards the queue; it is never held with another lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/util/thread_annotations.h"
#include "core/worker/prefork/slot_table.h"

namespace tovrin::worker::prefork {

// How a worker's pool returns jobs it took and never started: they are put
// back to Pending by its scheduler, uncharged, the jobs of one call in one
// storage write (so a pool hands over together what it gives back
// together). Any thread of the pool.
class GiveBack {
 public:
  using Many = std::function<void(std::span<const std::string> job_ids)>;
  GiveBack() = default;
  GiveBack(Many many) : many_(std::move(many)) {}  // NOLINT: a function
  explicit operator bool() const { return static_cast<bool>(many_); }
  void operator()(const std::string& job_id) const {
    many_(std::span<const std::string>(&job_id, 1));
  }
  void operator()(std::span<const std::string> job_ids) const {
    if (!job_ids.empty()) many_(job_ids);
  }

 private:
  Many many_;
};

// The longest a job waits for a child (or a task thread) before it is
// given back.
inline constexpr std::chrono::milliseconds kMaxBufferedWait{1000};
// kMaxBufferedWait, or what a test set in its place. Any thread.
std::chrono::milliseconds max_buffered_wait();
// Sets max_buffered_wait (0: kMaxBufferedWait again), for the tests that
// stop a worker while a job waits in it. Any thread.
void TEST_set_max_buffered_wait_ms(std::int64_t ms);

struct BufferedJob {
  Job job;
  std::optional<std::string> lease;
  // When the pool received it (its timeout in the child counts from here).
  MonoTime arrived{};
  MonoTime give_back_at{};
};

// When a job that arrived at `arrived` is given back: max_buffered_wait()
// later, or a quarter of its timeout when that is sooner. Cannot fail.
MonoTime give_back_after(MonoTime arrived, std::int64_t timeout_ms);

class JobBuffer {
 public:
  // Holds at most `capacity` jobs (0: buffering is off).
  explicit JobBuffer(std::size_t capacity) : capacity_(capacity) {}
  JobBuffer(const JobBuffer&) = delete;
  JobBuffer& operator=(const JobBuffer&) = delete;

  // Appends the job; false (the job left in `job`) when the buffer is full.
  bool push(BufferedJob& job) EXCLUDES(mu_);
  // Puts back at the front a job taken but not placed.
  void push_front(BufferedJob job) EXCLUDES(mu_);
  std::optional<BufferedJob> pop() EXCLUDES(mu_);
  // Takes the job with this id, if it waits here.
  std::optional<BufferedJob> take(const std::string& job_id) EXCLUDES(mu_);
  // Takes every job whose give-back time is not later than `now`.
  std::vector<BufferedJob> take_due(MonoTime now) EXCLUDES(mu_);
  // Takes the jobs queued after the first `keep` that arrived no later than
  // `arrived_by`, in queue order.
  std::vector<BufferedJob> take_beyond(std::size_t keep, MonoTime arrived_by)
      EXCLUDES(mu_);
  std::vector<BufferedJob> take_all() EXCLUDES(mu_);
  // The earliest give-back time, when any job waits.
  std::optional<MonoTime> next_due() const EXCLUDES(mu_);
  std::size_t size() const EXCLUDES(mu_);
  std::size_t capacity() const { return capacity_; }

 private:
  // Takes the jobs after the first `keep` kept that `pred` holds of, in
  // queue order.
  template <class Pred>
  std::vector<BufferedJob> take_if(std::size_t keep, Pred pred) EXCLUDES(mu_);

  const std::size_t capacity_;
  mutable Mutex mu_;
  std::deque<BufferedJob> jobs_ GUARDED_BY(mu_);
};

}  // namespace tovrin::worker::prefork
