// SPDX-License-Identifier: Apache-2.0
// A test hook that makes this process's SQLite stores refuse writes as a
// full disk does, for the process tests whose worker runs in a child
// process. With TOVRIN_TEST_HOOKS set (not empty, not "0") and
// TOVRIN_TEST_FULL_DISK_FLAG naming a path, every write transaction (a
// BEGIN IMMEDIATE or EXCLUSIVE, and a write statement run outside any
// transaction, which is one of its own) fails while that path exists, with
// the error the engine's translator gives SQLITE_FULL. Reads keep working.
// Both variables are read once, at the first write; without them a write
// pays one well-predicted branch and no system call.
#pragma once

#include <atomic>

namespace tovrin::storage::sqlite {

namespace internal {
enum FullDiskHook : int { kHookUnread = 0, kHookOff = 1, kHookOn = 2 };
extern std::atomic<int> full_disk_hook;
}  // namespace internal

// False once the variables were read and the hook is off; true until then
// and while it is on. The fast path: one relaxed load and a branch.
inline bool TEST_full_disk_may_refuse() {
  return internal::full_disk_hook.load(std::memory_order_relaxed) !=
         internal::kHookOff;
}

// True while the hook is on and its flag path exists (one access(2)).
// Reads the variables on first use. Any thread may call it.
bool TEST_full_disk_refuses();

}  // namespace tovrin::storage::sqlite
