// SPDX-License-Identifier: Apache-2.0
// The queue between the in-process pool's driver and the threads that
// start its jobs: the synchronous jobs taken from the dispatch channel,
// each with the slot permit that bounds how many the pool holds, for the
// task threads; or the coroutine jobs waiting for an async slot, without a
// permit, for the coroutine feeder. Many producers and consumers; FIFO. A
// sleeping thread is woken only when there is a job for it, one at a time.
// A task thread that holds the GIL may take the next job with try_pop (it
// never waits there), so it runs the jobs ready now under one acquisition
// of the GIL.
//
// THREAD SAFETY: mu_ guards the queue and the closed flag; it is held only
// for in-memory work, and nobody waits for the GIL while holding it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/sync/semaphore.h"
#include "core/util/thread_annotations.h"

namespace tovrin::py::worker {

struct ReadyJob {
  Job job;
  sync::Semaphore::Permit permit;
  // The lease of the job's dispatch, stamped on its outcome.
  std::optional<std::string> lease;
  // Past this instant the job is given back rather than run: its timeout
  // in storage counts from the claim, and it has waited for a slot long
  // enough (tovrin::worker::prefork::give_back_after).
  std::chrono::steady_clock::time_point give_back_at{};
  // When the pool took it from the scheduler.
  std::chrono::steady_clock::time_point arrived{};
};

class ReadyJobs {
 public:
  // Appends a job and wakes one waiting task thread. Cannot fail.
  void push(ReadyJob job) EXCLUDES(mu_) {
    bool wake = false;
    {
      MutexLock lock(mu_);
      jobs_.push_back(std::move(job));
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
  }

  // Appends every job of `jobs` in order (leaving it empty) and wakes at
  // most one waiting task thread: the woken thread wakes the next while
  // jobs are left (pop_wait), so a batch costs one wake, not one per job,
  // and no thread is woken for jobs another has already taken.
  void push_many(std::vector<ReadyJob>& jobs) EXCLUDES(mu_) {
    if (jobs.empty()) return;
    bool wake = false;
    {
      MutexLock lock(mu_);
      for (ReadyJob& job : jobs) jobs_.push_back(std::move(job));
      wake = waiting_ > 0;
    }
    jobs.clear();
    if (wake) cv_.notify_one();
  }

  // The oldest job, waiting for one; none once closed and empty. Wakes one
  // more waiting thread when jobs are left behind. Call without the GIL.
  std::optional<ReadyJob> pop_wait() EXCLUDES(mu_) {
    std::optional<ReadyJob> out;
    bool wake = false;
    {
      MutexLock lock(mu_);
      while (jobs_.empty() && !closed_) {
        ++waiting_;
        cv_.wait(lock);
        --waiting_;
      }
      out = take();
      wake = !jobs_.empty() && waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    return out;
  }

  // The oldest job if one is ready now; never waits.
  std::optional<ReadyJob> try_pop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return take();
  }

  // Takes every job whose give-back instant is not later than `now`, in
  // queue order. Never waits.
  std::vector<ReadyJob> take_due(std::chrono::steady_clock::time_point now)
      EXCLUDES(mu_) {
    return take_if(
        0, [&](const ReadyJob& job) { return job.give_back_at <= now; });
  }

  // Takes the jobs queued after the first `keep` that arrived no later than
  // `arrived_by`, in queue order. Never waits.
  std::vector<ReadyJob> take_beyond(
      std::size_t keep, std::chrono::steady_clock::time_point arrived_by)
      EXCLUDES(mu_) {
    return take_if(
        keep, [&](const ReadyJob& job) { return job.arrived <= arrived_by; });
  }

  // Whether no job will come any more: closed, and every job taken.
  bool drained() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_ && jobs_.empty();
  }

  // No job follows: the task threads take what is queued, then end.
  void close() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Takes the jobs after the first `keep` that `pred` holds of, in queue
  // order.
  template <class Pred>
  std::vector<ReadyJob> take_if(std::size_t keep, Pred pred) EXCLUDES(mu_) {
    std::vector<ReadyJob> taken;
    MutexLock lock(mu_);
    if (jobs_.size() <= keep) return taken;
    for (auto it = jobs_.begin() + static_cast<std::ptrdiff_t>(keep);
         it != jobs_.end();) {
      if (pred(*it)) {
        taken.push_back(std::move(*it));
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  std::optional<ReadyJob> take() REQUIRES(mu_) {
    if (jobs_.empty()) return std::nullopt;
    std::optional<ReadyJob> out(std::move(jobs_.front()));
    jobs_.pop_front();
    return out;
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<ReadyJob> jobs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Task threads inside cv_.wait: nobody waiting, nobody to wake.
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace tovrin::py::worker
