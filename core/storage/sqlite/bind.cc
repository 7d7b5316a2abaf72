// SPDX-License-Identifier: Apache-2.0
// Binding a rendered statement's values to a prepared SQLite statement.
#include "core/storage/sqlite/bind.h"

#include "core/storage/sqlite/error.h"

namespace tovrin::storage::sqlite {

Status bind_statement(sqlite3* db, sqlite3_stmt* stmt,
                      const sql::Statement& statement) {
  const auto& binds = statement.binds();
  for (std::size_t i = 0; i < binds.size(); ++i) {
    const sql::SqlValue& v = binds[i];
    const int pos = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    // A parameter not bound is NULL: `stmt` is fresh or has had its
    // bindings cleared (the REQUIRES below), so a NULL needs no call.
    if (!v.is_null()) {
      switch (v.type()) {
        case sql::SqlType::kText:
          rc = sqlite3_bind_text64(stmt, pos, v.as_text().data(),
                                   v.as_text().size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
          break;
        case sql::SqlType::kBigInt:
        case sql::SqlType::kInt:
        case sql::SqlType::kBool:
          rc = sqlite3_bind_int64(stmt, pos, v.as_int());
          break;
        case sql::SqlType::kBytes:
          // A null pointer would bind NULL: an empty payload is a zero blob.
          rc = v.as_bytes().empty()
                   ? sqlite3_bind_zeroblob(stmt, pos, 0)
                   : sqlite3_bind_blob64(stmt, pos, v.as_bytes().data(),
                                         v.as_bytes().size(), SQLITE_STATIC);
          break;
        case sql::SqlType::kDouble:
          rc = sqlite3_bind_double(stmt, pos, v.as_double());
          break;
        case sql::SqlType::kTextArray:
        case sql::SqlType::kIntArray:
          return CoreError::storage("array values cannot be bound on SQLite");
      }
    }
    if (rc != SQLITE_OK) return from_sqlite(rc, db);
  }
  return ok_status();
}

}  // namespace tovrin::storage::sqlite
