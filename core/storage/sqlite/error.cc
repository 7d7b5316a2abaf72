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
  return CoreError::storage(std::move(text), is_retryable_sqlite(rc));
}

}  // namespace tovrin::storage::sqlite
