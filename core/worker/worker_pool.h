// SPDX-License-Identifier: Apache-2.0
// WorkerPool: what every executor pool offers the worker. The scheduler's
// pool driver calls run() once on its own thread; run() takes jobs from
// the dispatch channel until it closes (or a job arrives after a stop
// request) and puts one outcome per finished attempt into the result
// channel. request_stop and cancel may come from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/job.h"
#include "core/scheduler/in_flight.h"
#include "core/scheduler/job_result.h"
#include "core/sync/channel.h"

namespace tovrin::worker {

class WorkerPool {
 public:
  virtual ~WorkerPool() = default;

  // Blocks until the pool stops taking jobs.
  virtual void run(sync::Receiver<Job> dispatch,
                   sync::Sender<scheduler::JobResult> results) = 0;
  // Sets the stop flag; true when it was set already. Cannot fail.
  bool request_stop() { return stop_requested_.exchange(true); }
  bool stop_requested() const { return stop_requested_.load(); }
  // Asks the pool to cancel a running job; the in-process pool cannot.
  virtual void cancel(const std::string& job_id) { (void)job_id; }
  // The scheduler's lease table, for pools that check answers against it.
  virtual void set_scheduler_handle(
      std::shared_ptr<const scheduler::LeaseTable> leases) {
    (void)leases;
  }

 private:
  std::atomic<bool> stop_requested_{false};
};

}  // namespace tovrin::worker
