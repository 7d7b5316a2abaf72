// SPDX-License-Identifier: Apache-2.0
// The fork handlers: the generation count and the mutexes held across fork.
#include "core/sync/fork_generation.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tovrin::sync {

namespace {

std::atomic<std::uint64_t> g_generation{0};

// Never destroyed: a fork may come while the process exits.
struct Registry {
  Mutex renewal;
  Mutex mu;
  std::vector<Mutex*> held GUARDED_BY(mu);  // in registration order
};

Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

void before_fork() NO_THREAD_SAFETY_ANALYSIS {
  Registry& r = registry();
  r.renewal.lock();
  r.mu.lock();
  for (Mutex* m : r.held) m->lock();
}

void release_all() NO_THREAD_SAFETY_ANALYSIS {
  Registry& r = registry();
  for (auto it = r.held.rbegin(); it != r.held.rend(); ++it) (*it)->unlock();
  r.mu.unlock();
  r.renewal.unlock();
}

void in_parent() { release_all(); }

void in_child() {
  // Before the child runs anything else: every object made before now is
  // the parent's.
  g_generation.fetch_add(1, std::memory_order_relaxed);
  release_all();
}

void install() {
  static const bool installed = [] {
    registry();
    if (pthread_atfork(&before_fork, &in_parent, &in_child) != 0) {
      std::perror("tovrin: pthread_atfork");
      std::abort();
    }
    return true;
  }();
  (void)installed;
}

}  // namespace

std::uint64_t fork_generation() {
  install();
  return g_generation.load(std::memory_order_relaxed);
}

ForkHeld::ForkHeld(Mutex& mu) : mu_(&mu) {
  install();
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.held.push_back(mu_);
}

void ForkHeld::release() {
  if (mu_ == nullptr) return;
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.held.erase(std::find(r.held.begin(), r.held.end(), mu_));
  mu_ = nullptr;
}

Mutex& internal::fork_renewal_mutex() {
  install();
  return registry().renewal;
}

}  // namespace tovrin::sync
