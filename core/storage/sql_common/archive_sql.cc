// SPDX-License-Identifier: Apache-2.0
// Texts of the archive step's two statements in both dialects, built from
// the list of the 23 job columns that `archived_jobs` keeps.
#include "core/storage/sql_common/archive_sql.h"

#include <functional>
#include <string_view>

namespace tovrin::storage::migrations {

namespace {

// Builds the SQL that checks for, copies and deletes finished jobs. A predicate helper, by cutoff
// or by id, is handed as a callback to the insert and delete builders, so both statements of a
// pair choose jobs by the same test. The copy has to run before the delete, which removes a job
// only if an equal archived row exists. The one column array feeds both texts: a column left out
// of it would be neither copied nor compared, and its value would go with the deleted row.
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

// With a cutoff of 1000, a job completed at 999 matches and one completed at 1000 does not.
void finished_before(sql::Statement& st, std::int64_t cutoff) {
  st.append(std::string("status IN (") + kArchivedStatusList +
            ") AND completed_at IS NOT NULL AND completed_at < ");
  st.value(sql::SqlValue::bigint(cutoff));
}

// No comparison on completed_at follows here, so the NULL test alone keeps out a job that has a
// finished status but no completion time.
void finished_with_id(sql::Statement& st, std::string id) {
  st.append(std::string("status IN (") + kArchivedStatusList +
            ") AND completed_at IS NOT NULL AND id = ");
  st.value(sql::SqlValue::text(std::move(id)));
}

sql::Statement insert_finished(sql::Dialect dialect,
                               const std::function<void(sql::Statement&)>& which) {
  const std::string cols = column_list();
  sql::Statement st(dialect);
  st.append("INSERT INTO archived_jobs (" + cols + ") SELECT " + cols +
            " FROM jobs WHERE ");
  which(st);
  // An id archived earlier keeps its old copy. In SQLite the WHERE of the SELECT is needed before
  // this clause, or ON would be parsed as a join condition.
  st.append(" ON CONFLICT (id) DO NOTHING");
  return st;
}

sql::Statement delete_archived(sql::Dialect dialect,
                               const std::function<void(sql::Statement&)>& which) {
  // Plain = gives NULL when a side is NULL, so a job with no error text would never match its own
  // copy. These operators treat two NULLs as equal.
  const std::string_view same = dialect == sql::Dialect::kPostgres
                                    ? " IS NOT DISTINCT FROM "
                                    : " IS ";
  sql::Statement st(dialect);
  st.append("DELETE FROM jobs WHERE ");
  which(st);
  std::string out =
      " AND EXISTS (SELECT 1 FROM archived_jobs WHERE archived_jobs.id = "
      "jobs.id";
  for (std::string_view c : kColumns) {
    // The subquery already opens with the id match.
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

}  // namespace

sql::Statement archive_due(sql::Dialect dialect, std::int64_t cutoff) {
  sql::Statement st(dialect);
  st.append("SELECT 1 FROM jobs WHERE ");
  finished_before(st, cutoff);
  st.append(" LIMIT 1");
  return st;
}

sql::Statement archive_insert(sql::Dialect dialect, std::int64_t cutoff) {
  return insert_finished(
      dialect, [&](sql::Statement& st) { finished_before(st, cutoff); });
}

sql::Statement archive_delete(sql::Dialect dialect, std::int64_t cutoff) {
  return delete_archived(
      dialect, [&](sql::Statement& st) { finished_before(st, cutoff); });
}

sql::Statement archive_insert_by_id(sql::Dialect dialect, std::string id) {
  return insert_finished(dialect, [&](sql::Statement& st) {
    finished_with_id(st, id);
  });
}

sql::Statement archive_delete_by_id(sql::Dialect dialect, std::string id) {
  return delete_archived(dialect, [&](sql::Statement& st) {
    finished_with_id(st, id);
  });
}

}  // namespace tovrin::storage::migrations
