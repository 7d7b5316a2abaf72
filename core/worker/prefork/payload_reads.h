// SPDX-License-Identifier: Apache-2.0
// PayloadReads: the prefork pool's reads of the payloads a claim left in
// the store (a large job's), made on a thread of their own. A read of a
// large payload takes seconds on a busy store: made on the pool's thread,
// it kept the pool from acting on a stop, which waited for it although
// the stop gives its job back unstarted.
//
// A read done is queued with the job, and the pool's thread (woken through
// `wake`) places the job as any other. Once closed, nothing wakes the pool
// and a read that ends later hands nothing over: its job, no longer this
// pool's to start, goes back to the scheduler (at a stop it went back with
// every unstarted job already, and that give-back finds nothing to do).
//
// THREAD SAFETY: Shared::mu guards the reads done and the closed flag;
// it is held only to queue, take or close, never with another lock (the
// wake-up is sent under it, and Notify takes only its own lock).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/sync/notify.h"
#include "core/sync/thread_pool.h"
#include "core/util/thread_annotations.h"
#include "core/worker/prefork/executor_relay.h"

namespace tovrin::worker::prefork {

class PayloadReads {
 public:
  // Reads the job's payload into it: false when the job must not start
  // (the read settled it). WorkerPool::LoadPayload.
  using Load = std::function<bool(Job& job)>;
  // Gives a job back to the scheduler unstarted.
  using GiveBack = std::function<void(const std::string& job_id)>;

  struct Read {
    Job job;
    RelayedDispatch dispatch;
  };

  // `wake` must outlive close().
  PayloadReads(Load load, GiveBack give_back, sync::Notify& wake);
  // close(false) unless closed already.
  ~PayloadReads();
  PayloadReads(const PayloadReads&) = delete;
  PayloadReads& operator=(const PayloadReads&) = delete;

  // Starts reading `job`'s payload; true when a thread took it (the job and
  // its dispatch are moved), false when none could (both left as they
  // were: the caller reads it itself).
  bool start(Job& job, RelayedDispatch& dispatch);
  // The reads done since the last call, in the order they ended.
  std::vector<Read> take_done();
  // Whether a read is under way or done and not yet taken.
  bool busy() const;
  // Ends the reads: with `wait`, after those under way (their jobs then
  // taken with take_done); without, at once, a read still under way left
  // to end on its own. No wake-up after this returns.
  void close(bool wait);

 private:
  struct Shared {
    mutable Mutex mu;
    std::deque<Read> done GUARDED_BY(mu);
    std::size_t under_way GUARDED_BY(mu) = 0;
    bool closed GUARDED_BY(mu) = false;
    sync::Notify* wake GUARDED_BY(mu);
  };

  const Load load_;
  const GiveBack give_back_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<sync::ThreadPool> thread_;  // started at the first read
};

}  // namespace tovrin::worker::prefork
