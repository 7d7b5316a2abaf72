// SPDX-License-Identifier: Apache-2.0
// The process-wide list of let-go thread pools.
#include "core/sync/lingering_pools.h"

#include <chrono>
#include <utility>
#include <vector>

#include "core/util/thread_annotations.h"

namespace tovrin::sync {

namespace {

struct Lingering {
  Mutex mu;
  std::vector<std::unique_ptr<ThreadPool>> pools GUARDED_BY(mu);
};

// Never destroyed: its threads may outlive static destruction.
Lingering& lingering() {
  static Lingering* const list = new Lingering;
  return *list;
}

std::size_t reap_locked(Lingering& l) REQUIRES(l.mu) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<ThreadPool>> kept;
  for (std::unique_ptr<ThreadPool>& pool : l.pools) {
    // A deadline already passed: joins only threads that have ended.
    if (!pool->shutdown_until(now)) kept.push_back(std::move(pool));
  }
  l.pools.swap(kept);
  return l.pools.size();
}

}  // namespace

void let_go(std::unique_ptr<ThreadPool> pool) {
  Lingering& l = lingering();
  MutexLock lock(l.mu);
  if (pool) l.pools.push_back(std::move(pool));
  (void)reap_locked(l);
}

std::size_t reap_let_go() {
  Lingering& l = lingering();
  MutexLock lock(l.mu);
  return reap_locked(l);
}

}  // namespace tovrin::sync
