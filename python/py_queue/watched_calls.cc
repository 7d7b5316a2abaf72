// SPDX-License-Identifier: Apache-2.0
#include "python/py_queue/watched_calls.h"

#include "core/sync/thread_name.h"
#include "python/binding/gil.h"

namespace tovrin::py {

WatchedCalls::WatchedCalls(const storage::LockWaitInstant& bound,
                           std::function<void()> look)
    : bound_(bound), look_(std::move(look)), thread_([this] { serve(); }) {}

WatchedCalls::~WatchedCalls() {
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void WatchedCalls::serve() {
  sync::set_current_thread_name("tovrin-calls");
  const storage::LockWaitBound bounded(bound_);
  MutexLock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] {
      mu_.assert_held();
      return closing_ || job_ != nullptr;
    });
    if (job_ == nullptr) return;
    const std::function<void()>* job = job_;
    job_ = nullptr;
    lock.unlock();
    std::exception_ptr failed;
    try {
      (*job)();
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    failed_ = failed;
    done_ = true;
    cv_.notify_all();
  }
}

void WatchedCalls::run(const std::function<void()>& f) {
  std::exception_ptr failed;
  {
    MutexLock lock(mu_);
    job_ = &f;
    done_ = false;
    cv_.notify_all();
    for (;;) {
      const auto look_at = std::chrono::steady_clock::now() + kSignalLook;
      while (!done_ && std::chrono::steady_clock::now() < look_at) {
        cv_.wait_until(lock, look_at);
      }
      if (done_) break;
      // The store holds the call: the signals are looked at meanwhile,
      // with nothing locked.
      lock.unlock();
      if (!interpreter_finalizing()) {
        GilHold gil;
        look_();
      }
      lock.lock();
    }
    failed = std::exchange(failed_, nullptr);
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tovrin::py
