// SPDX-License-Identifier: Apache-2.0
// The statements over `job_dependencies`: one row per edge "job_id waits
// for depends_on_job_id". The insert of an edge, the reads of either side
// and the delete of the edges touching a set of jobs.
#pragma once

#include <string>
#include <string_view>

#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::job_dependencies {

inline constexpr std::string_view kTable = "job_dependencies";

// id is a new UUIDv7 row id.
Statement insert(Dialect dialect, std::string id, std::string job_id,
                 std::string depends_on_job_id);
Statement select_dependencies_of(Dialect dialect, std::string job_id);
Statement select_dependents_of(Dialect dialect, std::string job_id);
// Edges on both sides of the jobs: the set is bound once per test.
Statement delete_touching_jobs(Dialect dialect, IdSet job_ids);

}  // namespace tovrin::sql::job_dependencies
