// SPDX-License-Identifier: Apache-2.0
#include "core/storage/store_reach.h"

#include <cstdio>
#include <string>

#include "core/storage/storage_wait_bound.h"

namespace tovrin::storage {

StoreReach::Watch StoreReach::watch() {
  MutexLock lock(mu_);
  ++watchers_;
  return Watch(shared_from_this());
}

void StoreReach::unwatch() {
  MutexLock lock(mu_);
  if (watchers_ > 0 && --watchers_ == 0) {
    lost_.store(false, std::memory_order_relaxed);
  }
}

bool StoreReach::means_unavailable(const CoreError& error) {
  if (error.cause() == StorageCause::kBusy) return false;
  // A reply that never came: the server stopped answering.
  return error.is_transient() || error.outcome_unknown();
}

bool StoreReach::lost(const CoreError& error) {
  // A call cut at a stopping worker's deadline (a reply not waited for, a
  // lock not waited for) says nothing of the store: the stop's own lines
  // name what it waits for and what it left, and the caller's belongs at
  // debug.
  if (error.fenced_write_may_repeat() && storage_wait_bound_passed()) {
    return true;
  }
  if (!means_unavailable(error)) return false;
  MutexLock lock(mu_);
  if (watchers_ == 0) return false;
  if (lost_.load(std::memory_order_relaxed)) return true;
  lost_.store(true, std::memory_order_relaxed);
  lost_at_ = std::chrono::steady_clock::now();
  TOVRIN_LOG_WARN(kStoreReachTarget,
                  "[tovrin] the store is unavailable: " + error.message() +
                      "; the worker goes on trying and says when it is back");
  return true;
}

void StoreReach::came_back() {
  MutexLock lock(mu_);
  if (!lost_.load(std::memory_order_relaxed)) return;
  lost_.store(false, std::memory_order_relaxed);
  const std::chrono::steady_clock::duration out =
      std::chrono::steady_clock::now() - lost_at_;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                std::chrono::duration<double>(out).count());
  TOVRIN_LOG_INFO(kStoreReachTarget, std::string("[tovrin] the store is back "
                                                 "after ") +
                                         seconds + " s");
}

}  // namespace tovrin::storage
