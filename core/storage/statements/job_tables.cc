// SPDX-License-Identifier: Apache-2.0
// The conditions, listings, statistics and row readers shared by `jobs` and
// `archived_jobs`, and the merge of their listing pages.

#include "core/storage/statements/job_tables.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/clock.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::job_tables {

using detail::cmp;
using detail::col;
using detail::i32;
using detail::i64;
using detail::select_from;
using detail::txt;

namespace {

// Builds conditions, listings and status counts for whichever table the caller names, since both
// have the columns used here. A filter becomes a chain of conditions, one for each field that is
// set, and a keyset listing adds its cursor to that chain. An absent namespace means no test on
// it, not a test for NULL. Rows are decoded by position, so a select list and its reader must
// agree. A page over both tables is put together in memory: each table is queried on its own, then
// the two lists are joined, sorted and cut.
std::optional<Expr> namespace_only(Table table,
                                   const std::optional<std::string>& ns) {
  if (!ns) return std::nullopt;
  return namespace_eq(table, *ns);
}

}  // namespace

// ---- columns ---------------------------------------------------------------

std::vector<Expr> columns_queue_status(Table table) {
  return {col(table, "queue"), col(table, "status")};
}
std::vector<Expr> select_status_count(Table table) {
  return {col(table, "status"), count_id(table)};
}
std::vector<Expr> select_queue_status_count(Table table) {
  // The two plain columns are the ones count_per_queue_status groups by. PostgreSQL rejects a
  // selected column that is neither grouped nor aggregated, so a column added here belongs in
  // columns_queue_status too.
  return {col(table, "queue"), col(table, "status"), count_id(table)};
}
Expr count_id(Table table) {
  return Expr::aggregate("count", col(table, "id"));
}

// ---- conditions ------------------------------------------------------------

Expr id_eq(Table table, std::string id) {
  return cmp(col(table, "id"), CompareOp::kEq, txt(std::move(id)));
}
Expr id_lt(Table table, std::string id) {
  return cmp(col(table, "id"), CompareOp::kLt, txt(std::move(id)));
}
Expr id_in(Table table, std::vector<std::string> ids) {
  // The ids travel as one array value, not as one comparison for each id.
  return Expr::in_set(col(table, "id"), SqlValue::text_array(std::move(ids)));
}
Expr status_eq(Table table, std::int32_t status) {
  return cmp(col(table, "status"), CompareOp::kEq, i32(status));
}
Expr status_ne(Table table, std::int32_t status) {
  return cmp(col(table, "status"), CompareOp::kNe, i32(status));
}
Expr queue_eq(Table table, std::string queue) {
  return cmp(col(table, "queue"), CompareOp::kEq, txt(std::move(queue)));
}
Expr task_name_eq(Table table, std::string task_name) {
  return cmp(col(table, "task_name"), CompareOp::kEq,
             txt(std::move(task_name)));
}
Expr namespace_eq(Table table, std::string ns) {
  return cmp(col(table, "namespace"), CompareOp::kEq, txt(std::move(ns)));
}
Expr metadata_like(Table table, std::string pattern) {
  // The pattern is used as given, so the caller supplies the wildcards, as filter_chain does. A
  // NULL column does not match, whatever the pattern.
  return cmp(col(table, "metadata"), CompareOp::kLike, txt(std::move(pattern)));
}
Expr error_like(Table table, std::string pattern) {
  return cmp(col(table, "error"), CompareOp::kLike, txt(std::move(pattern)));
}
Expr created_at_eq(Table table, std::int64_t at) {
  return cmp(col(table, "created_at"), CompareOp::kEq, i64(at));
}
Expr created_at_lt(Table table, std::int64_t at) {
  return cmp(col(table, "created_at"), CompareOp::kLt, i64(at));
}
Expr created_at_le(Table table, std::int64_t at) {
  return cmp(col(table, "created_at"), CompareOp::kLe, i64(at));
}
Expr created_at_ge(Table table, std::int64_t at) {
  return cmp(col(table, "created_at"), CompareOp::kGe, i64(at));
}
Expr queue_eq_and_namespace_eq(Table table, std::string queue, std::string ns) {
  return Expr::both(queue_eq(table, std::move(queue)),
                    namespace_eq(table, std::move(ns)));
}
Expr id_in_and_status_ne(Table table, std::vector<std::string> ids,
                         std::int32_t status) {
  return Expr::both(id_in(table, std::move(ids)), status_ne(table, status));
}
// Spells out "(created_at, id) is smaller than the cursor" in plain comparisons, for listings that
// run newest first. With a cursor at (100, "m"), a job at 99 follows whatever its id, and so does
// (100, "a"); the cursor's own job, (100, "z") and a job at 101 do not.
Expr after_created_at_id(Table table, std::int64_t created_at, std::string id) {
  return Expr::either(created_at_lt(table, created_at),
                      Expr::both(created_at_eq(table, created_at),
                                 id_lt(table, std::move(id))));
}

// The conditions are joined with AND. With no field set the chain stays empty and the listing is
// not narrowed at all.
Chain filter_chain(Table table, const storage::JobFilter& f) {
  Chain chain;
  if (f.status) chain.add(status_eq(table, *f.status));
  if (f.queue) chain.add(queue_eq(table, *f.queue));
  if (f.task_name) chain.add(task_name_eq(table, *f.task_name));
  if (f.metadata_like) {
    // The added wildcards make this a substring search: "abc" is bound as "%abc%". An empty text
    // becomes "%%", which still drops the jobs whose metadata is NULL.
    chain.add(metadata_like(table, "%" + *f.metadata_like + "%"));
  }
  if (f.error_like) chain.add(error_like(table, "%" + *f.error_like + "%"));
  // Both time bounds are inclusive: after 1000 and before 2000 keep jobs created at exactly 1000
  // and exactly 2000.
  if (f.created_after) chain.add(created_at_ge(table, *f.created_after));
  if (f.created_before) chain.add(created_at_le(table, *f.created_before));
  if (f.ns) chain.add(namespace_eq(table, *f.ns));
  return chain;
}

// ---- orderings -------------------------------------------------------------

std::vector<OrderTerm> order_by_created_at_desc(Table table) {
  return {{col(table, "created_at"), true}};
}
std::vector<OrderTerm> order_by_created_at_desc_id_desc(Table table) {
  return {{col(table, "created_at"), true}, {col(table, "id"), true}};
}

// ---- statements ------------------------------------------------------------

Statement list_filtered(Dialect dialect, Table table, std::vector<Expr> columns,
                        const storage::JobFilter& filter, std::int64_t limit,
                        std::int64_t offset) {
  Select s = select_from(table, std::move(columns),
                         std::move(filter_chain(table, filter)).take());
  s.order_by = order_by_created_at_desc(table);
  s.limit = limit;
  s.offset = offset;
  return render(s, dialect);
}

Statement list_filtered_after(Dialect dialect, Table table,
                              std::vector<Expr> columns,
                              const storage::JobFilter& filter,
                              const std::optional<JobCursor>& after,
                              std::int64_t limit) {
  Chain chain = filter_chain(table, filter);
  // Without a cursor the listing starts at the newest job that passes the filter.
  if (after) {
    chain.add(after_created_at_id(table, after->created_at, after->id));
  }
  Select s = select_from(table, std::move(columns), std::move(chain).take());
  // The id settles ties on created_at. This order and the cursor condition must use the same
  // columns in the same direction, or jobs would be skipped or repeated where two pages meet.
  s.order_by = order_by_created_at_desc_id_desc(table);
  s.limit = limit;
  return render(s, dialect);
}

Statement count_per_status(Dialect dialect, Table table,
                           const std::optional<std::string>& ns) {
  Select s =
      select_from(table, select_status_count(table), namespace_only(table, ns));
  // A status that no job has produces no row, so a caller that wants a zero for it must fill it
  // in.
  s.group_by = {col(table, "status")};
  return render(s, dialect);
}

Statement count_per_status_in_queue(Dialect dialect, Table table,
                                    std::string queue,
                                    const std::optional<std::string>& ns) {
  // Only one arm of the conditional is evaluated, so queue is moved from once although the move is
  // written twice.
  Select s =
      select_from(table, select_status_count(table),
                  ns ? queue_eq_and_namespace_eq(table, std::move(queue), *ns)
                     : queue_eq(table, std::move(queue)));
  s.group_by = {col(table, "status")};
  return render(s, dialect);
}

Statement count_per_queue_status(Dialect dialect, Table table,
                                 const std::optional<std::string>& ns) {
  Select s = select_from(table, select_queue_status_count(table),
                         namespace_only(table, ns));
  s.group_by = columns_queue_status(table);
  return render(s, dialect);
}

Result<std::vector<Statement>> count_by_ids_status_not(
    Dialect dialect, Table table, std::vector<std::string> ids) {
  // The ids may be spread over several statements, each counting its own share, so the answer is
  // the sum of their counts. An id missing from the table is not counted: of five ids with two
  // complete and one missing, the sum is 2. Zero therefore does not prove that every job exists.
  return render_chunks(
      select_from(table, {Expr::count_star()},
                  id_in_and_status_ne(table, std::move(ids), kComplete)),
      dialect);
}

// ---- rows ------------------------------------------------------------------

#define TOVRIN_READ(field, getter, index) \
  TOVRIN_ASSIGN_OR_RETURN(field, row.getter(index))

// Fills j from cells 0 to 22, in the order the select list must have. It does not compare the
// row's width with that number. On an error the fields already read stay set, so j must not be
// used then.
Status read_job_columns(const SqlRow& row, Job& j) {
  // Status and the cancel flag are read as numbers into locals and converted after the last cell,
  // so a failed read leaves those two fields of j untouched.
  std::int64_t status = 0;
  std::int64_t cancel = 0;
  TOVRIN_READ(j.id, text, 0);
  TOVRIN_READ(j.queue, text, 1);
  TOVRIN_READ(j.task_name, text, 2);
  TOVRIN_READ(j.payload, bytes, 3);
  TOVRIN_READ(status, bigint, 4);
  TOVRIN_READ(j.priority, integer, 5);
  TOVRIN_READ(j.created_at, bigint, 6);
  TOVRIN_READ(j.scheduled_at, bigint, 7);
  TOVRIN_READ(j.started_at, opt_bigint, 8);
  TOVRIN_READ(j.completed_at, opt_bigint, 9);
  TOVRIN_READ(j.retry_count, integer, 10);
  TOVRIN_READ(j.max_retries, integer, 11);
  TOVRIN_READ(j.result, opt_bytes, 12);
  TOVRIN_READ(j.error, opt_text, 13);
  TOVRIN_READ(j.timeout_ms, bigint, 14);
  TOVRIN_READ(j.unique_key, opt_text, 15);
  TOVRIN_READ(j.progress, opt_integer, 16);
  TOVRIN_READ(j.metadata, opt_text, 17);
  TOVRIN_READ(j.notes, opt_text, 18);
  TOVRIN_READ(cancel, bigint, 19);
  TOVRIN_READ(j.expires_at, opt_bigint, 20);
  TOVRIN_READ(j.result_ttl_ms, opt_bigint, 21);
  TOVRIN_READ(j.namespace_, opt_text, 22);
  j.status = status_from_code(status);
  // Any nonzero number counts as a request to cancel.
  j.cancel_requested = cancel != 0;
  return ok_status();
}

// The layout is that of read_job_columns without payload and result, so the positions shift:
// status is cell 3 here and 4 there, error is 11 here and 13 there. A row selected for one reader
// does not fit the other.
Status read_summary_columns(const SqlRow& row, JobSummaryRow& s) {
  TOVRIN_READ(s.id, text, 0);
  TOVRIN_READ(s.queue, text, 1);
  TOVRIN_READ(s.task_name, text, 2);
  // A summary keeps status, and cancel_requested further down, as the stored numbers;
  // read_job_columns converts both.
  TOVRIN_READ(s.status, bigint, 3);
  TOVRIN_READ(s.priority, integer, 4);
  TOVRIN_READ(s.created_at, bigint, 5);
  TOVRIN_READ(s.scheduled_at, bigint, 6);
  TOVRIN_READ(s.started_at, opt_bigint, 7);
  TOVRIN_READ(s.completed_at, opt_bigint, 8);
  TOVRIN_READ(s.retry_count, integer, 9);
  TOVRIN_READ(s.max_retries, integer, 10);
  TOVRIN_READ(s.error, opt_text, 11);
  TOVRIN_READ(s.timeout_ms, bigint, 12);
  TOVRIN_READ(s.unique_key, opt_text, 13);
  TOVRIN_READ(s.progress, opt_integer, 14);
  TOVRIN_READ(s.metadata, opt_text, 15);
  TOVRIN_READ(s.notes, opt_text, 16);
  TOVRIN_READ(s.cancel_requested, bigint, 17);
  TOVRIN_READ(s.expires_at, opt_bigint, 18);
  TOVRIN_READ(s.result_ttl_ms, opt_bigint, 19);
  TOVRIN_READ(s.namespace_, opt_text, 20);
  return ok_status();
}

#undef TOVRIN_READ

}  // namespace tovrin::sql::job_tables

namespace tovrin::sql {

// Tells how many rows to read from each table for one merged page. All the rows before and on the
// page may come from a single table, so a limit of 10 at offset 20 needs the newest 30 of each.
// The addition saturates so that huge arguments do not wrap, and a negative sum becomes 0.
std::int64_t merge_window(std::int64_t limit, std::int64_t offset) {
  return std::max<std::int64_t>(sat_add(limit, offset), 0);
}

// Expects both lists read from their start, because the offset is applied here to the combined
// list; skipping rows in the queries as well would lose jobs. With live jobs at 90 and 50,
// archived ones at 70 and 60, limit 2 and offset 1, the order is 90, 70, 60, 50, start is 1, end
// is 3 and the page is 70, 60.
std::vector<Job> merge_offset_page(std::vector<Job> live,
                                   std::vector<Job> archived,
                                   std::int64_t limit, std::int64_t offset) {
  std::vector<Job> combined = std::move(live);
  combined.insert(combined.end(), std::make_move_iterator(archived.begin()),
                  std::make_move_iterator(archived.end()));
  // Stable, so jobs with an equal created_at keep their order within each list, and live ones come
  // before archived ones.
  std::stable_sort(
      combined.begin(), combined.end(),
      [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
  const auto n = static_cast<std::int64_t>(combined.size());
  // Clamping keeps the iterators below inside the vector: an offset past the end gives an empty
  // page and a negative one starts at the first job.
  const std::int64_t start = std::clamp<std::int64_t>(offset, 0, n);
  // A negative limit counts as 0, so end cannot fall before start, and the saturating sum lets a
  // very large limit mean "up to the last job".
  const std::int64_t end =
      std::min(sat_add(start, std::max<std::int64_t>(limit, 0)), n);
  return std::vector<Job>(std::make_move_iterator(combined.begin() + start),
                          std::make_move_iterator(combined.begin() + end));
}

// Takes no offset or cursor, so both lists must already begin after the same cursor. Each should
// hold up to limit rows, since one table alone may have to supply the whole page.
std::vector<Job> merge_keyset_page(std::vector<Job> live,
                                   std::vector<Job> archived,
                                   std::int64_t limit) {
  live.insert(live.end(), std::make_move_iterator(archived.begin()),
              std::make_move_iterator(archived.end()));
  return jobs_sort(std::move(live), std::nullopt, limit);
}

}  // namespace tovrin::sql
