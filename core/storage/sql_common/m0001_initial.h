// SPDX-License-Identifier: Apache-2.0
// The first core migration, "0001_initial": the 17 core tables, the columns
// that older databases lack, 26 indexes, the `has_deps` backfill and the
// removal of the obsolete `job_payloads` table, 81 statements in all.
#pragma once

#include <string>
#include <vector>

#include "core/storage/sql_common/migration.h"

namespace tovrin::storage::migrations::m0001_initial {

inline constexpr std::string_view kVersion = "0001_initial";

std::vector<MigrationStatement> up(bool is_postgres);
// Statements 1 to 17: one CREATE TABLE IF NOT EXISTS per core table.
void create_tables(bool is_postgres, std::vector<MigrationStatement>& out);
// Statements 18 to 53: ADD COLUMN of the columns older databases lack.
void add_legacy_columns(bool is_postgres,
                        std::vector<MigrationStatement>& out);
// Statements 54 to 79.
void create_indexes(bool is_postgres, std::vector<MigrationStatement>& out);
// ""id" IN (SELECT "job_id" FROM "job_dependencies")".
std::string jobs_with_dependencies_subquery();

}  // namespace tovrin::storage::migrations::m0001_initial
