// SPDX-License-Identifier: Apache-2.0
// The migration runner: brings one database to the end of one migration
// list, recording each applied version in the list's bookkeeping table. One
// runner per dialect, both following the same steps; the connection is the
// caller's, taken from its pool and kept for the whole run.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/storage/sql_common/migration.h"

namespace tovrin::storage::sqlite {
class SqliteConnection;
}
namespace tovrin::storage::postgres {
class PgConnection;
}

namespace tovrin::storage::migrations {

// Returns the versions applied by this call, in the order applied. A failing
// migration is rolled back and its error returned; those applied before it
// stay committed. Two migrations sharing a version fail with the config
// error "duplicate migration version: {}" before anything is applied.
//
// SQLite: each migration re-checks its version inside BEGIN IMMEDIATE, so
// runs of several processes on one file apply each migration once.
Result<std::vector<std::string>> run_sqlite(sqlite::SqliteConnection& conn,
                                            std::string_view table,
                                            const MigrationList& migrations);

// PostgreSQL: the run holds the migration advisory lock of the connection's
// search path, so runs of several processes on one schema take turns. The
// connection's search path must already name the schema.
Result<std::vector<std::string>> run_postgres(postgres::PgConnection& conn,
                                              std::string_view table,
                                              const MigrationList& migrations);

// Steps 3 to 5 and the filter of step 6: the migrations of `migrations`
// not in `applied`, sorted by version (byte order, stable), or the
// duplicate-version error.
Result<std::vector<const Migration*>> pending_migrations(
    const std::set<std::string, std::less<>>& applied,
    const MigrationList& migrations);

}  // namespace tovrin::storage::migrations
