// SPDX-License-Identifier: Apache-2.0
// Running catalogue statements (sql::Statement) on a pooled SQLite
// connection: cacheable texts go through the connection's prepared-statement
// cache, the others are prepared for one use. Rows come back as sql::SqlRow
// so the catalogue's readers apply. Everything runs on the caller's thread
// and connection, inside whatever transaction the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/job.h"
#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sqlite/connection.h"

namespace tovrin::storage::sqlite {

// All rows of the statement.
Result<std::vector<sql::SqlRow>> query(SqliteConnection& conn,
                                       const sql::Statement& statement);
// The rows of several statements (chunks of one split query), concatenated.
Result<std::vector<sql::SqlRow>> query_chunks(
    SqliteConnection& conn, const std::vector<sql::Statement>& statements);
// The first column of the first row of each statement, added up (split
// COUNT queries).
Result<std::int64_t> count_chunks(SqliteConnection& conn,
                                  const std::vector<sql::Statement>& statements);
// Runs a write; returns the number of rows it changed.
Result<std::int64_t> execute(SqliteConnection& conn,
                             const sql::Statement& statement);

// A live job by a 25-column row query; none when there is no row.
Result<std::optional<Job>> query_job(SqliteConnection& conn,
                                     const sql::Statement& statement);
// The live row by id; a missing row is an error here (callers use it where
// the row cannot have vanished inside their transaction).
Result<Job> reload_job(SqliteConnection& conn, const std::string& id);

// True for SQLite's refusal of a row by a unique index or primary key.
bool is_unique_violation(const CoreError& error);

}  // namespace tovrin::storage::sqlite
