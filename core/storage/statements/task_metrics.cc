// SPDX-License-Identifier: Apache-2.0
// The statements over `task_metrics` and the reader of its rows.

#include "core/storage/statements/task_metrics.h"

#include <utility>

namespace tovrin::sql::task_metrics {

using detail::cmp;
using detail::count_of;
using detail::i64;
using detail::select_from;
using detail::txt;

using detail::set_of;

// Builds the SQL for `task_metrics` and reads its rows back into MetricEntry values. Metrics enter
// either one at a time from a full entry, or in bulk for successful jobs, where the namespace is
// looked up in `jobs` by the statement itself. Reads and retention share the condition builders,
// and the select list fixes the positions at which from_row reads. The functions only build
// statements; running them is left to the caller.
#define TOVRIN_READ(field, getter, index) \
  TOVRIN_ASSIGN_OR_RETURN(field, row.getter(index))

std::vector<Expr> select_columns() {
  // This order differs from that of `task_logs`: task_name comes before job_id here. Both are
  // text, so swapping them would go unnoticed by the getters in from_row.
  static constexpr std::string_view kNames[] = {
      "id",           "task_name", "job_id",      "wall_time_ns",
      "memory_bytes", "succeeded", "recorded_at", "namespace"};
  return detail::columns_of(kTable, kNames);
}
// Excludes the cutoff itself, so a metric recorded exactly then survives the retention batch.
Expr recorded_at_before(std::int64_t cutoff) {
  return cmp(column("recorded_at"), CompareOp::kLt, i64(cutoff));
}
Expr recorded_at_since(std::int64_t since) {
  return cmp(column("recorded_at"), CompareOp::kGe, i64(since));
}
Expr task_name_eq(std::string task_name) {
  return cmp(column("task_name"), CompareOp::kEq, txt(std::move(task_name)));
}
Expr namespace_eq(std::string ns) {
  return cmp(column("namespace"), CompareOp::kEq, txt(std::move(ns)));
}
Expr id_in(std::vector<std::string> ids) {
  return set_of(column("id"), std::move(ids));
}
Expr job_id_in(std::vector<std::string> job_ids) {
  return set_of(column("job_id"), std::move(job_ids));
}
std::vector<OrderTerm> order_by_recorded_at_desc() {
  return {{column("recorded_at"), true}};
}

// `namespace` is the one optional cell; a zero wall time or memory size is still bound as a value
// and not treated as absent.
InsertRow insert_row(const MetricEntry& m) {
  return {
      {"id", SqlValue::text(m.id)},
      {"task_name", SqlValue::text(m.task_name)},
      {"job_id", SqlValue::text(m.job_id)},
      {"wall_time_ns", SqlValue::bigint(m.wall_time_ns)},
      {"memory_bytes", SqlValue::bigint(m.memory_bytes)},
      {"succeeded", SqlValue::boolean(m.succeeded)},
      {"recorded_at", SqlValue::bigint(m.recorded_at)},
      {"namespace", detail::opt_text(m.namespace_)},
  };
}
Statement insert(Dialect dialect, const MetricEntry& m) {
  return detail::insert_one(dialect, kTable, insert_row(m));
}

// Puts the jobs in a VALUES list named `done` and joins it to `jobs` on the job id, which supplies
// the namespace and drops jobs that have no row there. It must therefore run while the `jobs` rows
// still exist. With two jobs of which one has been removed from `jobs`, one metric is inserted. An
// empty list would leave VALUES without a row, which is not valid SQL.
Statement insert_successes_from_jobs(
    Dialect dialect, std::span<const storage::CompletedJob* const> done,
    std::span<const std::string> metric_ids, std::int64_t recorded_at) {
  Statement st(dialect);
  st.reserve(done.size() * 20 + 400, done.size() * 4 + 2);
  st.append("WITH done (id, task_name, job_id, wall_time_ns) AS (VALUES ");
  std::vector<SqlValue> row;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (i > 0) st.append(", ");
    // The four values follow the column names of `done`. Both spans are indexed by the same i,
    // hence the need for equal lengths: a mismatch would pair ids with the wrong jobs or read past
    // the end.
    row = {SqlValue::text(metric_ids[i]), SqlValue::text(done[i]->task_name),
           SqlValue::text(done[i]->job_id),
           SqlValue::bigint(done[i]->wall_time_ns)};
    st.value_row(row);
  }
  st.append(
      ") INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, "
      "memory_bytes, succeeded, recorded_at, namespace) SELECT done.id, "
      "done.task_name, done.job_id, done.wall_time_ns, ");
  // The next three values are the same for the whole batch, so they are bound once in the SELECT
  // instead of once per job. Their order follows the INSERT column list: memory_bytes 0, succeeded
  // true, then recorded_at.
  st.value(SqlValue::bigint(0));
  st.append(", ");
  st.value(SqlValue::boolean(true));
  st.append(", ");
  st.value(SqlValue::bigint(recorded_at));
  // CROSS JOIN keeps the list outermost on SQLite, as in the archive copy.
  st.append(
      ", jobs.namespace FROM done CROSS JOIN jobs WHERE jobs.id = "
      "done.job_id");
  return st;
}

Statement select_recorded_since(Dialect dialect, std::int64_t since,
                                const std::optional<std::string>& task_name,
                                const std::optional<std::string>& ns) {
  Chain chain(recorded_at_since(since));
  if (task_name) chain.add(task_name_eq(*task_name));
  // As a plain equality this leaves out metrics with a NULL namespace; without `ns` they are
  // included.
  if (ns) chain.add(namespace_eq(*ns));
  Select s = select_from(kTable, select_columns(), std::move(chain).take());
  s.order_by = order_by_recorded_at_desc();
  return render(s, dialect);
}
// Uses the same condition as count_recorded_before, so the dry run counts the rows that the
// windows would go through. Keep the two in step.
Statement select_ids_recorded_before(Dialect dialect, std::int64_t cutoff) {
  return detail::id_window(dialect, kTable, recorded_at_before(cutoff),
                           kWindowLimit);
}
Statement count_recorded_before(Dialect dialect, std::int64_t cutoff) {
  return count_of(dialect, kTable, recorded_at_before(cutoff));
}

Statement delete_id_in(Dialect dialect, IdSet ids) {
  return detail::delete_by_set(dialect, kTable, "id", std::move(ids));
}
Statement delete_job_id_in(Dialect dialect, IdSet job_ids) {
  return detail::delete_by_set(dialect, kTable, "job_id", std::move(job_ids));
}

Result<MetricEntry> from_row(const SqlRow& row) {
  // A row of another width is refused before any getter runs, so the fixed indices below stay in
  // range.
  TOVRIN_TRY(detail::check_width(row, 8, "a task metric row"));
  MetricEntry m;
  TOVRIN_READ(m.id, text, 0);
  TOVRIN_READ(m.task_name, text, 1);
  TOVRIN_READ(m.job_id, text, 2);
  TOVRIN_READ(m.wall_time_ns, bigint, 3);
  TOVRIN_READ(m.memory_bytes, bigint, 4);
  // The getters have to match the types bound in insert_row: boolean here, bigint for the times
  // and sizes.
  TOVRIN_READ(m.succeeded, boolean, 5);
  TOVRIN_READ(m.recorded_at, bigint, 6);
  TOVRIN_READ(m.namespace_, opt_text, 7);
  return m;
}
Result<std::vector<MetricEntry>> from_rows(const std::vector<SqlRow>& rows) {
  return detail::read_rows<MetricEntry>(rows, from_row);
}

#undef TOVRIN_READ

}  // namespace tovrin::sql::task_metrics
