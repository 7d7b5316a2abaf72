// SPDX-License-Identifier: Apache-2.0
#include "python/py_queue/watched_calls.h"

#include "core/sync/thread_name.h"
#include "core/util/test_duration.h"
#include "python/binding/gil.h"

namespace tovrin::py {

namespace {
util::TestDuration last_writes_override;
}  // namespace

std::chrono::milliseconds last_writes_allowance() {
  return last_writes_override.or_built_in(kLastWrites);
}

void TEST_set_last_writes_ms(std::int64_t ms) {
  last_writes_override.set(ms);
}

WatchedCalls::WatchedCalls(std::function<void()> look)
    : look_(std::move(look)), thread_([this] { serve(); }) {}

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
  // What look_ threw. It is rethrown only once the call has ended: the
  // call refers to the caller's frames.
  std::exception_ptr look_failed;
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
      // with nothing locked. The interpreter may end this thread here as it
      // finalises (a forced unwind); that never leaves the GilHold's scope,
      // which parks the thread (as take_gil_or_park does while the GIL is
      // taken), so the catch below never sees it.
      lock.unlock();
      try {
        if (!interpreter_finalizing()) {
          GilHold gil;
          look_();
        }
      } catch (...) {
        look_failed = std::current_exception();
      }
      lock.lock();
      if (look_failed) {
        cv_.wait(lock, [&] {
          mu_.assert_held();
          return done_;
        });
        break;
      }
    }
    failed = std::exchange(failed_, nullptr);
  }
  if (look_failed) std::rethrow_exception(look_failed);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tovrin::py
