// SPDX-License-Identifier: Apache-2.0
// The thread pool's workers, submission and shutdown.
#include "core/sync/thread_pool.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/sync/thread_name.h"

namespace tovrin::sync {

namespace {

// The pool whose worker is the calling thread, if any: a pool must not try
// to join the thread it is running on.
thread_local const ThreadPool* tls_current_pool = nullptr;

std::string pool_text(const std::string& name, std::string_view rest) {
  std::string text("thread pool '");
  text.append(name).append("'").append(rest);
  return text;
}

}  // namespace

ThreadPool::ThreadPool(std::string name, std::size_t threads)
    : name_(std::move(name)), thread_count_(threads) {}

Result<std::unique_ptr<ThreadPool>> ThreadPool::create(std::string name,
                                                       std::size_t threads) {
  if (threads == 0 || threads > kMaxThreads) {
    return CoreError::config(
        pool_text(name, " needs between 1 and " + std::to_string(kMaxThreads) +
                            " threads, got " + std::to_string(threads)));
  }
  std::unique_ptr<ThreadPool> pool(new ThreadPool(std::move(name), threads));
  Status started = pool->start();
  // On failure the pool's destructor joins the threads that did start.
  if (!started.ok()) return std::move(started).error();
  return pool;
}

Status ThreadPool::start() {
  MutexLock lock(join_mu_);
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i) {
    // Counted before it starts, so that a stop never takes a thread that is
    // about to run queued tasks for one that has ended.
    {
      MutexLock counted(mu_);
      ++running_;
    }
    try {
      threads_.emplace_back([this] { run_worker(); });
    } catch (const std::system_error& e) {
      MutexLock counted(mu_);
      --running_;
      return CoreError::plain(pool_text(
          name_, std::string(": cannot start a thread: ") + e.what()));
    }
  }
  return ok_status();
}

ThreadPool::~ThreadPool() {
  if (on_own_thread()) {
    std::fprintf(stderr,
                 "tovrin: thread pool '%s' destroyed on one of its own "
                 "threads, which cannot join itself\n",
                 name_.c_str());
    std::abort();
  }
  shutdown(ShutdownMode::kDrain).ignore_error();  // cannot fail off-pool
}

bool ThreadPool::on_own_thread() const { return tls_current_pool == this; }

Status ThreadPool::submit(Task task) {
  if (!task) return CoreError::plain(pool_text(name_, ": empty task"));
  TOVRIN_TRY(check());
  bool accepted = false;
  {
    MutexLock lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      accepted = true;
    }
  }
  if (accepted) {
    work_.notify_one();
    return ok_status();
  }
  // `task` is destroyed on return, with no lock held.
  return CoreError::plain(pool_text(name_, " is shut down"));
}

std::size_t ThreadPool::stop_accepting(ShutdownMode mode) {
  std::deque<Task> doomed;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    if (mode == ShutdownMode::kDiscard) doomed.swap(queue_);
    work_.notify_all();
  }
  const std::size_t discarded = doomed.size();
  doomed.clear();  // destructors run unlocked; they may submit (refused)
  return discarded;
}

void ThreadPool::join_all() {
  MutexLock lock(join_mu_);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Result<std::size_t> ThreadPool::shutdown(ShutdownMode mode) {
  const std::size_t discarded = stop_accepting(mode);
  if (on_own_thread()) {
    return CoreError::plain(pool_text(
        name_, ": shutdown from one of its own threads cannot join them"));
  }
  join_all();
  return discarded;
}

bool ThreadPool::shutdown_until(std::chrono::steady_clock::time_point deadline,
                                ShutdownMode mode) {
  stop_accepting(mode);
  if (on_own_thread()) return false;
  {
    MutexLock lock(mu_);
    while (running_ > 0) {
      if (!ended_.wait_until(lock, deadline) && running_ > 0) return false;
    }
  }
  join_all();
  return true;
}

std::size_t ThreadPool::queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

Status ThreadPool::check() const { return broken_.check(pool_text(name_, "")); }

void ThreadPool::run_worker() {
  tls_current_pool = this;
  set_current_thread_name(name_);
  // Counts the thread out however it leaves, pthread_exit's unwinding
  // included.
  struct Leaving {
    ThreadPool& pool;
    ~Leaving() {
      MutexLock lock(pool.mu_);
      --pool.running_;
      pool.ended_.notify_all();
    }
  } leaving{*this};
  for (;;) {
    Task task;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) work_.wait(lock);
      // Stopping with nothing left: kDrain has run everything, kDiscard
      // emptied the queue.
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_task(task);
  }
  tls_current_pool = nullptr;
}

// pthread_exit unwinds with an exception that has no object, so UBSan's
// null check would flag the catch that lets it through.
__attribute__((no_sanitize("null"))) void ThreadPool::run_task(Task& task) {
  try {
    Task owned = std::move(task);  // captures die here, before the next wait
    owned();
  } catch (abi::__forced_unwind&) {
    throw;  // pthread_exit: the thread ends, it did not fail
  } catch (const std::exception& e) {
    note_task_threw(e.what());
  } catch (...) {
    note_task_threw("a non-standard exception");
  }
}

void ThreadPool::note_task_threw(std::string_view what) {
  std::string reason("a task threw: ");
  reason.append(what);
  broken_.set(reason);
  TOVRIN_LOG_ERROR("tovrin_core::sync",
                   pool_text(name_, " is broken: ") + reason);
}

}  // namespace tovrin::sync
