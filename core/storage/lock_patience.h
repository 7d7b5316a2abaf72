// SPDX-License-Identifier: Apache-2.0
// A thread's patience for the row and table locks other sessions hold.
// Work that may meet rows another worker holds, and that loses nothing by
// coming round again later (the scheduler's maintenance duties), runs
// under a scope: a statement that would wait longer for a lock fails as
// busy instead, so one worker frozen inside a transaction cannot hold up
// another worker's tick thread (and with it its claims and periodic
// tasks). PostgreSQL sessions take the patience as their lock_timeout;
// SQLite's one write lock keeps its own wait, and Redis has no row locks.
//
// THREAD SAFETY: the patience is the calling thread's own.
#pragma once

#include <chrono>
#include <optional>

namespace tovrin::storage {

class LockPatience {
 public:
  // While alive, the calling thread's statements wait at most `patience`
  // for a lock another session holds. Scopes nest; the inner one holds
  // until it ends.
  explicit LockPatience(std::chrono::milliseconds patience);
  ~LockPatience();
  LockPatience(const LockPatience&) = delete;
  LockPatience& operator=(const LockPatience&) = delete;

 private:
  std::optional<std::chrono::milliseconds> previous_;
};

// The calling thread's patience for locks, if a scope set one (none: wait
// as long as the engine does). Cannot fail.
std::optional<std::chrono::milliseconds> lock_patience();

}  // namespace tovrin::storage
