// SPDX-License-Identifier: Apache-2.0
// ExecutorHandle: a running attachment. start() builds the shared state
// and starts four threads: "tovrin-executor-runtime" runs the pool,
// "tovrin-executor-results" sends outcomes, progress and task logs,
// "tovrin-executor-heartbeat" announces free slots, and
// "tovrin-executor-reader" turns the scheduler's frames into work. (The OS
// sees the names shortened to 15 bytes.)
//
// Ending: drain() (from Python or from the reader when the scheduler ends
// the session) stops intake; shutdown() waits up to the drain budget for
// the outcomes to go out, shuts the socket down and joins every thread.
// Threads still running when the budget runs out are handed to a
// process-wide joiner, so no unjoined thread is ever destroyed (which
// would abort the process at exit).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/executor/executor_config.h"
#include "core/executor/executor_shared.h"
#include "core/worker/worker_pool.h"

namespace tovrin::executor {

class ExecutorHandle {
 public:
  // Runs on the new shared state before any thread starts (the pool's
  // relay is installed there, so a job that arrives at once finds it).
  using Install = std::function<void(const std::shared_ptr<ExecutorShared>&)>;

  // Consumes the session. Throws std::system_error when a thread cannot
  // be started; what was started is then stopped and joined.
  static std::unique_ptr<ExecutorHandle> start(
      ExecutorSession session, std::shared_ptr<worker::WorkerPool> pool,
      const Install& install = {});

  ~ExecutorHandle();
  ExecutorHandle(const ExecutorHandle&) = delete;
  ExecutorHandle& operator=(const ExecutorHandle&) = delete;

  const std::shared_ptr<ExecutorShared>& shared() const { return shared_; }
  const std::shared_ptr<worker::WorkerPool>& pool() const { return pool_; }

  // Drain, stop the pool, wait for the results (at most the drain budget),
  // disconnect, join. Idempotent.
  void shutdown();
  // True once the session has ended (draining began or the reader
  // stopped); false when `timeout` passed first.
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  ExecutorHandle(std::shared_ptr<ExecutorShared> shared,
                 std::shared_ptr<worker::WorkerPool> pool,
                 std::chrono::milliseconds drain_budget)
      : shared_(std::move(shared)),
        pool_(std::move(pool)),
        drain_budget_(drain_budget) {}

  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    // Set when the body ended by an exception (caught so that it cannot
    // take the process down); reported when the thread is joined.
    std::shared_ptr<std::atomic<bool>> failed;
  };

  std::vector<Thread> threads_;  // runtime, results, heartbeat, reader
  std::shared_ptr<ExecutorShared> shared_;
  std::shared_ptr<worker::WorkerPool> pool_;
  std::chrono::milliseconds drain_budget_;
  bool shut_down_ = false;
};

}  // namespace tovrin::executor
