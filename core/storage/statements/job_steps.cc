// SPDX-License-Identifier: Apache-2.0
// Statements over `job_steps` and the reader of its rows.

#include "core/storage/statements/job_steps.h"

#include <utility>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::job_steps {

namespace {

// Builds the statements that record a job's steps and read them back, and decodes full step rows.
// Conditions on single columns are the building blocks, joined in pairs where a step is looked up
// by position or by key. Those lookups and the length sum go through one helper that caps the
// result at one row, while load_steps returns a job's steps in seq order. Full rows keep one
// column order between the select list and from_row; the shorter lists serve reads that need only
// a few cells.
Expr cmp(Expr col, SqlValue v) {
  return Expr::compare(std::move(col), CompareOp::kEq,
                       Expr::value(std::move(v)));
}

// No ordering is set, so if several rows matched, the database would choose which one comes back.
// For an aggregate the limit changes nothing, as it yields a single row anyway.
Statement first_row(Dialect dialect, std::vector<Expr> columns, Expr where) {
  Select s = detail::select_from(kTable, std::move(columns), std::move(where));
  s.limit = 1;
  return render(s, dialect);
}

}  // namespace

std::vector<Expr> select_all_columns() {
  // from_row depends on this order: id is cell 0, result is cell 6 and created_at is cell 9.
  // Change both together.
  return {column("id"),       column_job_id(),     column_namespace(),
          column_step_key(),  column_seq(),        column_kind(),
          column_result(),    column_result_len(), column_wake_at(),
          column_created_at()};
}
std::vector<Expr> select_run_step_columns() {
  // Such a row has three cells, so from_row refuses it; read it by position, with step_key at 0,
  // kind at 1 and result at 2.
  return {column_step_key(), column_kind(), column_result()};
}
std::vector<Expr> select_sleep_step_columns() {
  return {column_step_key(), column_kind(), column_wake_at()};
}

Expr job_id_eq(std::string job_id) {
  return cmp(column_job_id(), SqlValue::text(std::move(job_id)));
}
Expr seq_eq(std::int32_t seq) {
  return cmp(column_seq(), SqlValue::integer(seq));
}
Expr step_key_eq(std::string step_key) {
  return cmp(column_step_key(), SqlValue::text(std::move(step_key)));
}
Expr namespace_eq(std::string ns) {
  return cmp(column_namespace(), SqlValue::text(std::move(ns)));
}
Expr job_id_eq_and_seq_eq(std::string job_id, std::int32_t seq) {
  return Expr::both(job_id_eq(std::move(job_id)), seq_eq(seq));
}
Expr job_id_eq_and_step_key_eq(std::string job_id, std::string step_key) {
  return Expr::both(job_id_eq(std::move(job_id)),
                    step_key_eq(std::move(step_key)));
}
std::vector<OrderTerm> order_by_seq_asc() { return {{column_seq(), false}}; }

InsertRow insert_row(const StepRow& r) {
  auto opt = [](std::string_view column, std::optional<SqlValue> v) {
    // The entry keeps its column name even without a value, which leaves it to the rendering how
    // an absent value is written. A result that is present but empty is still bound as a value and
    // so stays distinct from an absent one.
    return InsertEntry{column, std::move(v)};
  };
  return {
      {"id", SqlValue::text(r.id)},
      {"job_id", SqlValue::text(r.job_id)},
      opt("namespace", r.namespace_
                           ? std::optional(SqlValue::text(*r.namespace_))
                           : std::nullopt),
      {"step_key", SqlValue::text(r.step_key)},
      {"seq", SqlValue::integer(r.seq)},
      {"kind", SqlValue::text(r.kind)},
      opt("result",
          r.result ? std::optional(SqlValue::bytes(*r.result)) : std::nullopt),
      {"result_len", SqlValue::integer(r.result_len)},
      opt("wake_at", r.wake_at ? std::optional(SqlValue::bigint(*r.wake_at))
                               : std::nullopt),
      {"created_at", SqlValue::bigint(r.created_at)},
  };
}

Statement insert(Dialect dialect, const StepRow& row) {
  Insert ins{.table = kTable};
  ins.rows.push_back(insert_row(row));
  return render(ins, dialect);
}

Statement load_steps(Dialect dialect, std::string job_id,
                     const std::optional<std::string>& ns) {
  Chain chain(job_id_eq(std::move(job_id)));
  // With a namespace given, rows whose namespace is NULL drop out, because SQL equality with NULL
  // is not true. Without one, they are loaded along with the rest.
  if (ns) chain.add(namespace_eq(*ns));
  // The chain was started with the job condition, so take() holds an expression and may be
  // dereferenced. A chain that can stay empty must be passed on as the optional it is.
  Select s = detail::select_from(kTable, select_all_columns(),
                                 *std::move(chain).take());
  s.order_by = order_by_seq_asc();
  return render(s, dialect);
}

Statement select_run_step_at_seq(Dialect dialect, std::string job_id,
                                 std::int32_t seq) {
  return first_row(dialect, select_run_step_columns(),
                   job_id_eq_and_seq_eq(std::move(job_id), seq));
}

Statement select_sleep_step_at_seq(Dialect dialect, std::string job_id,
                                   std::int32_t seq) {
  return first_row(dialect, select_sleep_step_columns(),
                   job_id_eq_and_seq_eq(std::move(job_id), seq));
}

// A count without grouping yields one row even for a job with no steps, so the reader gets 0 and
// not an empty result.
Statement count_by_job(Dialect dialect, std::string job_id) {
  return render(detail::select_from(kTable, {Expr::count_star()},
                                    job_id_eq(std::move(job_id))),
                dialect);
}

Statement sum_result_len_by_job(Dialect dialect, std::string job_id) {
  // Adds up the recorded lengths, so the result bytes need not be fetched: steps of 10, 0 and 25
  // give 35.
  return first_row(dialect, {Expr::aggregate("sum", column_result_len())},
                   job_id_eq(std::move(job_id)));
}

Statement select_seq_by_step_key(Dialect dialect, std::string job_id,
                                 std::string step_key) {
  // An empty result means the job has no step with this key. The namespace takes no part in the
  // test.
  return first_row(
      dialect, {column_seq()},
      job_id_eq_and_step_key_eq(std::move(job_id), std::move(step_key)));
}

Statement delete_by_job_id(Dialect dialect, std::string job_id) {
  return detail::delete_by_text(dialect, kTable, "job_id", std::move(job_id));
}

Statement delete_job_id_in(Dialect dialect, IdSet job_ids) {
  return detail::delete_by_set(dialect, kTable, "job_id", std::move(job_ids));
}

#define TOVRIN_READ(field, getter, index) \
  TOVRIN_ASSIGN_OR_RETURN(field, row.getter(index))

Result<StepRow> from_row(const SqlRow& row) {
  // Tested first, so that the reads below find a cell at every index they use, 0 to 9.
  if (row.size() != 10) {
    return CoreError::storage("a job step row has 10 columns, got " +
                              std::to_string(row.size()));
  }
  StepRow r;
  TOVRIN_READ(r.id, text, 0);
  TOVRIN_READ(r.job_id, text, 1);
  // namespace, result and wake_at are read through the optional getters, matching the three
  // entries that insert_row may leave without a value.
  TOVRIN_READ(r.namespace_, opt_text, 2);
  TOVRIN_READ(r.step_key, text, 3);
  TOVRIN_READ(r.seq, integer, 4);
  TOVRIN_READ(r.kind, text, 5);
  TOVRIN_READ(r.result, opt_bytes, 6);
  TOVRIN_READ(r.result_len, integer, 7);
  TOVRIN_READ(r.wake_at, opt_bigint, 8);
  TOVRIN_READ(r.created_at, bigint, 9);
  return r;
}

#undef TOVRIN_READ

Result<std::vector<StepRow>> from_rows(const std::vector<SqlRow>& rows) {
  return detail::read_rows<StepRow>(rows, from_row);
}

}  // namespace tovrin::sql::job_steps
