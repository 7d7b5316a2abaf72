// SPDX-License-Identifier: Apache-2.0
// A blocking thread pool: a fixed set of named threads taking tasks from one
// FIFO queue. Tasks start in the order they were submitted (each on whichever
// thread is free first). Threads sleep on a condition variable and are woken
// by a submit or by shutdown; the pool never polls and never detaches a
// thread: shutdown() and the destructor join every one.
//
// A task must not throw. One that does is caught on its thread, logged, and
// marks the pool broken: later submits fail with the reason, while tasks
// already accepted still run (their own state may be fine; the submitter's
// view of the failed task is not). A thread ended by pthread_exit inside a
// task (the interpreter ends its threads that way at exit) unwinds and ends;
// it is counted as ended.
//
// An owner that cannot wait for a task that may never return stops the pool
// with shutdown_until and, when threads still run at the deadline, hands the
// pool to let_go (lingering_pools.h) instead of destroying it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/sync/broken.h"
#include "core/util/thread_annotations.h"

namespace tovrin::sync {

enum class ShutdownMode : std::uint8_t {
  kDrain,    // run every queued task, then stop
  kDiscard,  // destroy queued tasks unrun; running tasks finish
};

// THREAD SAFETY: two locks, taken in the order join_mu_ then mu_. join_mu_
// guards the thread handles and is held only while starting or joining
// them; mu_ guards the queue and the flags. No lock is held while a task
// runs or is destroyed, nor (mu_) while joining.
class ThreadPool {
 public:
  using Task = std::function<void()>;

  static constexpr std::size_t kMaxThreads = 4096;

  // Starts `threads` threads, each named os_thread_name(name). Fails with a
  // config error when threads is 0 or above kMaxThreads, and with an error
  // naming the pool when the OS refuses a thread (those already started are
  // joined before returning).
  static Result<std::unique_ptr<ThreadPool>> create(std::string name,
                                                    std::size_t threads);

  // shutdown(kDrain) and join. REQUIRES: not run on one of this pool's own
  // threads (a thread cannot join itself; that aborts with a message).
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`. Fails, destroying the task unrun, when the task is empty,
  // the pool is shutting down, or it is broken. A task that must put work
  // back when refused or discarded does so from its captures' destructors.
  // Any thread, including the pool's own.
  Status submit(Task task) EXCLUDES(mu_);

  // Stops accepting, applies `mode` to the queued tasks, waits for the
  // threads to finish and joins them. Returns how many queued tasks were
  // discarded (0 for kDrain). Safe to call more than once and from several
  // threads; every call returns after the threads are joined. Called from
  // one of the pool's own threads it stops the pool but cannot join, and
  // fails saying so (the destructor joins later).
  Result<std::size_t> shutdown(ShutdownMode mode = ShutdownMode::kDrain)
      EXCLUDES(join_mu_, mu_);
  // Stops accepting, applies `mode` to the queued tasks, and waits until
  // every thread has ended or `deadline` passes. True when they all ended
  // (they are joined); false when some still run a task at the deadline:
  // those end after it, and a later shutdown_until or shutdown joins them.
  // False, joining nothing, on one of the pool's own threads.
  bool shutdown_until(std::chrono::steady_clock::time_point deadline,
                      ShutdownMode mode = ShutdownMode::kDrain)
      EXCLUDES(join_mu_, mu_);

  const std::string& name() const { return name_; }
  std::size_t thread_count() const { return thread_count_; }
  // Tasks queued and not yet started (a snapshot).
  std::size_t queued() const EXCLUDES(mu_);
  bool is_broken() const { return broken_.is_broken(); }
  // OK, or "thread pool '<name>' is broken: <reason>".
  Status check() const;

 private:
  ThreadPool(std::string name, std::size_t threads);

  Status start() EXCLUDES(join_mu_, mu_);
  void run_worker() EXCLUDES(mu_);
  // Stops accepting and applies `mode`; the discarded tasks are destroyed
  // unlocked. Returns how many were discarded.
  std::size_t stop_accepting(ShutdownMode mode) EXCLUDES(mu_);
  // Joins every thread; they have ended or are ending.
  void join_all() EXCLUDES(join_mu_);
  void run_task(Task& task);
  void note_task_threw(std::string_view what);
  bool on_own_thread() const;

  const std::string name_;
  const std::size_t thread_count_;
  BrokenFlag broken_;

  Mutex join_mu_ ACQUIRED_BEFORE(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(join_mu_);

  mutable Mutex mu_;
  CondVar work_;   // a task queued, or stopping_ set
  CondVar ended_;  // a thread left its loop
  std::deque<Task> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // Threads started and not yet out of their loop.
  std::size_t running_ GUARDED_BY(mu_) = 0;
};

}  // namespace tovrin::sync
