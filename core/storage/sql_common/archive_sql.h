// SPDX-License-Identifier: Apache-2.0
// The two statements of the archive step: copy finished jobs into
// `archived_jobs`, then delete from `jobs` exactly the rows whose identical
// copy is now archived. A live row that differs from its archived namesake
// (or changed between the two statements) stays where it is.
#pragma once

#include <string>

namespace tovrin::storage::migrations {

// The finished statuses that are archived: complete, dead, cancelled.
inline constexpr const char* kArchivedStatusList = "2, 4, 5";

// One bound value: the cutoff (exclusive), as "$1" or "?".
std::string archive_insert_sql(bool is_postgres);
std::string archive_delete_sql(bool is_postgres);

}  // namespace tovrin::storage::migrations
