// SPDX-License-Identifier: Apache-2.0
// Running a Statement on a raw SQLite connection: binding its values by
// position, stepping it, and reading rows as SqlRow. The SQLite backend's
// connection layer builds on these; they hold no state of their own and run
// on the caller's thread and connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql {

// Binds the statement's values to `stmt` (first value to the first "?").
// REQUIRES: statement.dialect() is SQLite. On failure the bindings already
// made stay; the caller resets or finalizes `stmt`.
Status bind_sqlite(sqlite3* db, sqlite3_stmt* stmt, const Statement& statement);

// Prepares, binds and runs the statement to completion; returns the rows it
// produced (none for a write).
Result<std::vector<SqlRow>> query_sqlite(sqlite3* db,
                                         const Statement& statement);
// The same for a write; returns sqlite3_changes().
Result<std::int64_t> execute_sqlite(sqlite3* db, const Statement& statement);

// Runs the statements in order inside one savepoint and returns the sum of
// their changes; the first failure rolls back every statement of the batch
// and is returned. An empty batch sends nothing and returns 0.
Result<std::int64_t> execute_batch_sqlite(
    sqlite3* db, const std::vector<Statement>& statements);

}  // namespace tovrin::sql
