// SPDX-License-Identifier: Apache-2.0
// StoreReach: whether a running worker finds its store available, shared by
// everything that talks to one backend (the scheduler's duties, the result
// handler, the heartbeat, the engine's pool). An outage is told once: one
// warning when the first call finds the store unavailable, one info line
// when a call reaches it again; the lines each duty logs about the same
// outage go to debug meanwhile. Errors that waiting will not mend keep the
// level their duty gives them.
//
// Only while a worker watches (watch()) is anything told: a queue used
// outside a worker logs nothing here, its callers see their errors.
//
// THREAD SAFETY: mu_ guards the watch count and the outage; lost_ mirrors
// the outage for the callers' fast path (a relaxed read per success). The
// two lines are emitted with mu_ held, so they come out in order; the log
// sink takes nothing of ours. mu_ is a leaf: callers may hold their own
// locks (a pool refreshing under its cache's lock), mu_ takes none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "core/util/thread_annotations.h"

namespace tovrin::storage {

inline constexpr const char* kStoreReachTarget = "tovrin_core::storage";

class StoreReach : public std::enable_shared_from_this<StoreReach> {
 public:
  // Keeps the outage told while alive. The last watch to end forgets any
  // outage in course, so the next worker starts afresh.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&&) noexcept = default;
    Watch& operator=(Watch&& o) noexcept {
      if (this != &o) {
        end();
        reach_ = std::move(o.reach_);
      }
      return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { end(); }

   private:
    friend class StoreReach;
    explicit Watch(std::shared_ptr<StoreReach> reach)
        : reach_(std::move(reach)) {}
    void end() {
      if (reach_) reach_->unwatch();
      reach_.reset();
    }
    std::shared_ptr<StoreReach> reach_;
  };

  Watch watch() EXCLUDES(mu_);

  // Whether `error` says the store is unavailable for now: it cannot be
  // reached, did not answer, or refuses every call (full, restarting). A
  // busy lock is about one row or one writer, not the store, and an error
  // that is not transient will not mend by waiting: neither counts.
  static bool means_unavailable(const CoreError& error);

  // A call failed with `error`. True when it says the store is unavailable
  // while a worker watches: the first such call of an outage logs the
  // warning (with `error`), and the caller's own line about it belongs at
  // debug. True as well, with no warning, for a call that waited past the
  // calling thread's stop deadline and was cut there. False otherwise: the
  // caller logs as it always does.
  bool lost(const CoreError& error) EXCLUDES(mu_);
  // A call reached the store: the first after an outage logs the info line
  // with the outage's length. Cheap when there was none.
  void reached() EXCLUDES(mu_) {
    if (lost_.load(std::memory_order_relaxed)) came_back();
  }
  // The level of a duty's line about `error`, whose own level is `usual`:
  // debug when lost(error), else `usual`.
  log::Level level_for(const CoreError& error, log::Level usual) {
    return lost(error) ? log::Level::kDebug : usual;
  }
  bool is_lost() const { return lost_.load(std::memory_order_relaxed); }

  // The level of a duty's error line about `error` while the store is not
  // told unavailable: a warning when waiting mends it (a busy lock, a reply
  // lost), an error when it needs a look.
  static log::Level error_level(const CoreError& error) {
    return error.is_transient() || error.outcome_unknown() ? log::Level::kWarn
                                                           : log::Level::kError;
  }

 private:
  void unwatch() EXCLUDES(mu_);
  void came_back() EXCLUDES(mu_);

  Mutex mu_;
  std::uint32_t watchers_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point lost_at_ GUARDED_BY(mu_){};
  std::atomic<bool> lost_{false};  // written under mu_
};

}  // namespace tovrin::storage

// Logs `message`, a duty's line about the failed storage call `error`, at
// `usual`, or at debug while `reach` has told the store unavailable (see
// StoreReach::lost).
#define TOVRIN_LOG_STORE_ERROR(reach, usual, target, error, message) \
  do {                                                               \
    const ::tovrin::log::Level tovrin_level_ =                       \
        (reach).level_for((error), (usual));                         \
    TOVRIN_LOG(tovrin_level_, target, message);                      \
  } while (0)
