// SPDX-License-Identifier: Apache-2.0
// Clang's thread-safety capability attributes, and the annotated mutex the
// core uses everywhere. Under clang with -Wthread-safety the compiler checks
// that every GUARDED_BY field is read or written only with its mutex held
// and that REQUIRES/EXCLUDES contracts hold at every call; under g++ the
// macros expand to nothing and Mutex is a plain std::mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define TOVRIN_TSA(x) __attribute__((x))
#else
#define TOVRIN_TSA(x)
#endif

#define CAPABILITY(x) TOVRIN_TSA(capability(x))
#define SCOPED_CAPABILITY TOVRIN_TSA(scoped_lockable)
#define GUARDED_BY(x) TOVRIN_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TOVRIN_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TOVRIN_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOVRIN_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TOVRIN_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOVRIN_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOVRIN_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOVRIN_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TOVRIN_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TOVRIN_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) TOVRIN_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TOVRIN_TSA(no_thread_safety_analysis)

namespace tovrin {

// A std::mutex the analysis knows about.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis (not the runtime) that the caller holds the mutex.
  void assert_held() const ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for a scope. Waiting on a CondVar releases and re-takes it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex inside the scope (say, to close a connection with
  // it released) and takes it back; the destructor releases it only if
  // held.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on under a MutexLock. The analysis checks a
// predicate as a function of its own, holding nothing: one that reads
// GUARDED_BY fields is written `[&]() REQUIRES(mu_) { ... }`, or the wait
// becomes a loop.
class CondVar {
 public:
  void wait(MutexLock& lock) { cv_.wait(lock.native()); }
  template <class Pred>
  void wait(MutexLock& lock, Pred pred) {
    cv_.wait(lock.native(), std::move(pred));
  }
  // False when the deadline passed first.
  template <class Clock, class Duration>
  bool wait_until(MutexLock& lock,
                  const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.native(), deadline) ==
           std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lock.native(), d) == std::cv_status::no_timeout;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tovrin
