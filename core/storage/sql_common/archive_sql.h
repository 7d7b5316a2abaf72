// SPDX-License-Identifier: Apache-2.0
// The two statements of the archive step: copy finished jobs into
// `archived_jobs`, then delete from `jobs` exactly the rows whose identical
// copy is now archived. A live row that differs from its archived namesake
// (or changed between the two statements) stays where it is.
#pragma once

#include <cstdint>
#include <string>

#include "core/storage/sql_common/statement.h"

namespace tovrin::storage::migrations {

// The finished statuses that are archived: complete, dead, cancelled.
inline constexpr const char* kArchivedStatusList = "2, 4, 5";

// One bound value each: the cutoff (exclusive). archive_due reads a row
// when any job is due (the step takes its writing transaction only when
// there is something to move).
sql::Statement archive_due(sql::Dialect dialect, std::int64_t cutoff);
sql::Statement archive_insert(sql::Dialect dialect, std::int64_t cutoff);
sql::Statement archive_delete(sql::Dialect dialect, std::int64_t cutoff);
// The same for the one job `id`, whenever it finished.
sql::Statement archive_insert_by_id(sql::Dialect dialect, std::string id);
sql::Statement archive_delete_by_id(sql::Dialect dialect, std::string id);

}  // namespace tovrin::storage::migrations
