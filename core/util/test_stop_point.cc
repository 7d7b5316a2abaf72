// SPDX-License-Identifier: Apache-2.0
#include "core/util/test_stop_point.h"

#include <atomic>
#include <csignal>
#include <utility>

#include "core/util/thread_annotations.h"

namespace tovrin {

namespace {

struct Armed {
  // Mirrors whether name is non-empty; written only under mu, but read without it as a cheap first
  // test.
  std::atomic<bool> on{false};
  Mutex mu;
  std::string name GUARDED_BY(mu);
};

Armed& armed() {
  static Armed* a = new Armed;  // never destroyed: any thread may look
  return *a;
}

}  // namespace

void TEST_stop_at_point(std::string name) {
  Armed& a = armed();
  MutexLock lock(a.mu);
  a.name = std::move(name);
  a.on.store(!a.name.empty(), std::memory_order_release);
}

void stop_point(std::string_view name) {
  Armed& a = armed();
  if (!a.on.load(std::memory_order_relaxed)) return;
  {
    MutexLock lock(a.mu);
    // The unlocked load may be stale: another thread can have disarmed or renamed the point since.
    if (a.name != name) return;
    // Cleared before the signal, so passes after SIGCONT do not stop again unless re-armed.
    a.name.clear();
    a.on.store(false, std::memory_order_release);
  }
  std::raise(SIGSTOP);
}

}  // namespace tovrin
