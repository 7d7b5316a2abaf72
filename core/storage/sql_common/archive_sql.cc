// SPDX-License-Identifier: Apache-2.0
// Texts of the archive step's two statements in both dialects, built from
// the list of the 23 job columns that `archived_jobs` keeps.
#include "core/storage/sql_common/archive_sql.h"

#include <string_view>

namespace tovrin::storage::migrations {

namespace {

constexpr std::string_view kColumns[] = {
    "id",           "queue",         "task_name",        "payload",
    "status",       "priority",      "created_at",       "scheduled_at",
    "started_at",   "completed_at",  "retry_count",      "max_retries",
    "result",       "error",         "timeout_ms",       "unique_key",
    "progress",     "metadata",      "notes",            "cancel_requested",
    "expires_at",   "result_ttl_ms", "namespace",
};

std::string column_list() {
  std::string out;
  for (std::string_view c : kColumns) {
    if (!out.empty()) out.append(", ");
    out.append(c);
  }
  return out;
}

std::string finished_before(bool is_postgres) {
  return std::string("status IN (") + kArchivedStatusList +
         ") AND completed_at IS NOT NULL AND completed_at < " +
         (is_postgres ? "$1" : "?");
}

}  // namespace

std::string archive_insert_sql(bool is_postgres) {
  const std::string cols = column_list();
  return "INSERT INTO archived_jobs (" + cols + ") SELECT " + cols +
         " FROM jobs WHERE " + finished_before(is_postgres) +
         " ON CONFLICT (id) DO NOTHING";
}

std::string archive_delete_sql(bool is_postgres) {
  const std::string_view same =
      is_postgres ? " IS NOT DISTINCT FROM " : " IS ";
  std::string out = "DELETE FROM jobs WHERE " + finished_before(is_postgres) +
                    " AND EXISTS (SELECT 1 FROM archived_jobs WHERE "
                    "archived_jobs.id = jobs.id";
  for (std::string_view c : kColumns) {
    if (c == "id") continue;
    out.append(" AND archived_jobs.")
        .append(c)
        .append(same)
        .append("jobs.")
        .append(c);
  }
  out.push_back(')');
  return out;
}

}  // namespace tovrin::storage::migrations
