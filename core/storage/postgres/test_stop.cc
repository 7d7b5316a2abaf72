// SPDX-License-Identifier: Apache-2.0
#include "core/storage/postgres/test_stop.h"

#include <atomic>
#include <csignal>
#include <utility>

#include "core/util/thread_annotations.h"

namespace tovrin::storage::postgres {

namespace {

// `on` mirrors whether `needle` is non-empty and changes only under `mu`, so the disarmed path can
// skip the lock.
struct Armed {
  std::atomic<bool> on{false};
  Mutex mu;
  std::string needle GUARDED_BY(mu);
};

Armed& armed() {
  static Armed* a = new Armed;  // never destroyed: any thread may look
  return *a;
}

}  // namespace

void TEST_stop_in_transaction_after(std::string needle) {
  Armed& a = armed();
  MutexLock lock(a.mu);
  a.needle = std::move(needle);
  a.on.store(!a.needle.empty(), std::memory_order_release);
}

void stop_if_armed(std::string_view text, bool in_transaction) {
  Armed& a = armed();
  if (!in_transaction || !a.on.load(std::memory_order_acquire)) return;
  {
    MutexLock lock(a.mu);
    // Checked again under the lock: another thread may have fired or disarmed it since the load
    // above.
    if (a.needle.empty() || text.find(a.needle) == std::string_view::npos) {
      return;
    }
    a.needle.clear();
    a.on.store(false, std::memory_order_release);
  }
  // Reached by one thread per arming, with `mu` already released; SIGSTOP halts every thread until
  // SIGCONT.
  std::raise(SIGSTOP);
}

}  // namespace tovrin::storage::postgres
