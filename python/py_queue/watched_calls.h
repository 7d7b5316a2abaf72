// SPDX-License-Identifier: Apache-2.0
// The storage calls of a worker's run, made for the Python thread that
// runs it (run_worker's caller, the main thread as a rule) on a native
// thread of their own ("tovrin-calls"). The Python thread waits for each
// with the GIL released and takes the GIL back every kSignalLook to run
// the signal handlers, which only it can run: Ctrl-C or SIGTERM that
// comes while the store holds a call (another process's lock, a server
// that does not answer) is handled at once, the stop begins, and its
// deadline reaches the call's waits (storage::StorageWaitBound), which end by
// it. Never one long blocking call with no look at the signals.
//
// THREAD SAFETY: mu_ guards the call handed over and its end; one Python
// thread calls run() at a time (the run's own).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/util/thread_annotations.h"

namespace tovrin::py {

// How long a stopping run's last writes (the outcomes still unwritten, its
// row, its locks) may take once the stop's deadline has passed, all of them
// together, the cancels of PostgreSQL statements among them. A statement
// cut at the deadline itself has its cancel within postgres::kCancelGrace
// (0.2 s), which the last writes follow: every storage wait of a stop ends
// by its deadline plus half a second.
inline constexpr std::chrono::milliseconds kLastWrites{300};
// The allowance in force: kLastWrites, unless a test set another. Any
// thread; cannot fail.
std::chrono::milliseconds last_writes_allowance();
// For tests whose bound must leave a busy machine its share: an allowance
// of `ms` (> 0), or kLastWrites again (0). Any thread.
void TEST_set_last_writes_ms(std::int64_t ms);

class WatchedCalls {
 public:
  static constexpr std::chrono::milliseconds kSignalLook{50};

  // Starts the thread. `look` runs on the calling thread with the GIL held
  // after each look at the signals, whose handlers may have raised (the
  // error is then set for it to take). Throws std::system_error when no
  // thread can be started.
  explicit WatchedCalls(std::function<void()> look);
  // Joins the thread. Call with no call in progress.
  ~WatchedCalls();
  WatchedCalls(const WatchedCalls&) = delete;
  WatchedCalls& operator=(const WatchedCalls&) = delete;

  // Runs `f` on the thread and returns what it returns, looking at the
  // signals while it runs. `f` puts its own bound on its storage waits
  // (storage::StorageWaitBound), as it would on the calling thread. What `f`
  // or `look` throws is thrown here, once `f` has ended. REQUIRES: called
  // by a Python thread with the GIL released.
  template <class F>
  auto call(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      run([&] { f(); });
    } else {
      std::optional<R> out;
      run([&] { out.emplace(f()); });
      return std::move(*out);
    }
  }

 private:
  void run(const std::function<void()>& f) EXCLUDES(mu_);
  void serve() EXCLUDES(mu_);

  const std::function<void()> look_;
  Mutex mu_;
  CondVar cv_;
  const std::function<void()>* job_ GUARDED_BY(mu_) = nullptr;
  bool done_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  std::exception_ptr failed_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace tovrin::py
