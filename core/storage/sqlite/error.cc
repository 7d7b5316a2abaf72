// SPDX-License-Identifier: Apache-2.0
// Mapping of SQLite result codes onto the storage error. The message is
// SQLite's own text: the migration tolerances search it for fixed phrases.
#include "core/storage/sqlite/error.h"

#include <string>

namespace tovrin::storage::sqlite {

bool is_retryable_sqlite(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

CoreError from_sqlite(int rc, sqlite3* db) {
  // sqlite3_errmsg describes the most recent failure on `db`; fall back to
  // the code's generic text when `db` is absent or has moved on.
  std::string text = (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff))
                         ? sqlite3_errmsg(db)
                         : sqlite3_errstr(rc);
  StorageCause cause = StorageCause::kOther;
  const int primary = rc & 0xff;
  if (is_retryable_sqlite(rc)) {
    cause = StorageCause::kBusy;
  } else if (primary == SQLITE_FULL || primary == SQLITE_IOERR ||
             primary == SQLITE_CANTOPEN || primary == SQLITE_NOMEM) {
    // The disk or the system, not the statement: the same write may
    // succeed once space or memory is back.
    cause = StorageCause::kUnavailable;
  } else if (rc == SQLITE_CONSTRAINT_UNIQUE ||
             rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
    cause = StorageCause::kUniqueViolation;
  }
  return CoreError::storage(std::move(text), cause);
}

}  // namespace tovrin::storage::sqlite
