// SPDX-License-Identifier: Apache-2.0
// The statements over `distributed_locks`: one row per held lock with its
// owner and expiry. Acquire, read, take over an expired lock, extend,
// release and purge expired locks; and the reader of a row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/storage/side_records.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql::distributed_locks {

inline constexpr std::string_view kTable = "distributed_locks";

// The lock row is the storage interface's LockInfo (side_records.h).
using LockRow = storage::LockInfo;

// SQLite: REPLACE INTO (run inside BEGIN EXCLUSIVE after the read found no
// live holder). PostgreSQL: ON CONFLICT (lock_name) DO NOTHING; re-read the
// row to learn the holder.
Statement acquire(Dialect dialect, const LockRow& row);
Statement select_by_lock_name(Dialect dialect, std::string lock_name);
// The same read for an acquirer: on PostgreSQL it locks the row FOR UPDATE
// SKIP LOCKED, so a row another transaction is changing reads as absent.
Statement select_by_lock_name_skip_locked(Dialect dialect,
                                          std::string lock_name);
Result<LockRow> lock_from_row(const SqlRow& row);
// Take-over of an expired lock (PostgreSQL backend).
Statement update_owner_id_acquired_at_expires_at_by_lock_name(
    Dialect dialect, std::string lock_name, std::string owner_id,
    std::int64_t acquired_at, std::int64_t expires_at);
// Extend: only the holder's row matches.
Statement update_expires_at_by_lock_name_owner_id(Dialect dialect,
                                                  std::string lock_name,
                                                  std::string owner_id,
                                                  std::int64_t expires_at);
// Release: only the holder's row.
Statement delete_by_lock_name_and_owner(Dialect dialect, std::string lock_name,
                                        std::string owner_id);
// Locks whose expiry is at or before `now`.
Statement delete_expires_at_until(Dialect dialect, std::int64_t now);

}  // namespace tovrin::sql::distributed_locks
