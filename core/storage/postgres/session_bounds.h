// SPDX-License-Identifier: Apache-2.0
// The bounds a process sets on its own PostgreSQL sessions, so that a
// worker frozen in the middle of its work (a stopped process, a paused VM,
// a debugger, a swap storm, a network partition) holds what it locked for
// a bounded time only, and nobody else waits on it for longer:
// - the server ends a session that sits inside a transaction without
//   sending anything for longer than idle_transaction_bound(): its
//   transaction rolls back and its locks go. No transaction of ours waits
//   between its statements for anything but the server and the CPU, so a
//   live worker does not meet the bound; a thawed worker finds the
//   connection gone, which its writes take as a lost connection.
// - a statement run under a LockPatience scope (lock_patience.h) waits at
//   most that long for a lock: the session's lock_timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tovrin::storage::postgres {

// How long the server lets one of our sessions sit idle inside a
// transaction: 10 s, unless a test set it. A third of the dead-worker
// window: a frozen worker's locks are gone well before the others count
// it dead and recover its running jobs. Any thread; cannot fail.
std::chrono::milliseconds idle_transaction_bound();
inline constexpr std::chrono::milliseconds kIdleTransactionBound{10'000};
// For process tests: a bound of `ms` (> 0) for the sessions opened from
// now on, or the default again (0).
void TEST_set_idle_transaction_bound_ms(std::int64_t ms);

// The statement a new session runs once: it sets the idle-transaction
// bound, unless the session already has a shorter one (set for the server,
// the database, the role or in the URL's options), which is kept. Its
// text holds numbers only. Cannot fail.
std::string idle_transaction_bound_sql();

// The session setting that makes a statement wait at most `ms` for a lock
// (0: as long as the session's own default). Cannot fail.
std::string lock_timeout_sql(std::int64_t ms);

}  // namespace tovrin::storage::postgres
