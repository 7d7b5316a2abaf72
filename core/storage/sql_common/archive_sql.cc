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

void finished_before(sql::Statement& st, std::int64_t cutoff) {
  st.append(std::string("status IN (") + kArchivedStatusList +
            ") AND completed_at IS NOT NULL AND completed_at < ");
  st.value(sql::SqlValue::bigint(cutoff));
}

}  // namespace

sql::Statement archive_insert(sql::Dialect dialect, std::int64_t cutoff) {
  const std::string cols = column_list();
  sql::Statement st(dialect);
  st.append("INSERT INTO archived_jobs (" + cols + ") SELECT " + cols +
            " FROM jobs WHERE ");
  finished_before(st, cutoff);
  st.append(" ON CONFLICT (id) DO NOTHING");
  return st;
}

sql::Statement archive_delete(sql::Dialect dialect, std::int64_t cutoff) {
  const std::string_view same = dialect == sql::Dialect::kPostgres
                                    ? " IS NOT DISTINCT FROM "
                                    : " IS ";
  sql::Statement st(dialect);
  st.append("DELETE FROM jobs WHERE ");
  finished_before(st, cutoff);
  std::string out =
      " AND EXISTS (SELECT 1 FROM archived_jobs WHERE archived_jobs.id = "
      "jobs.id";
  for (std::string_view c : kColumns) {
    if (c == "id") continue;
    out.append(" AND archived_jobs.")
        .append(c)
        .append(same)
        .append("jobs.")
        .append(c);
  }
  out.push_back(')');
  st.append(out);
  return st;
}

}  // namespace tovrin::storage::migrations
