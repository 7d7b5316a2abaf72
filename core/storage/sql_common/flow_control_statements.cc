// SPDX-License-Identifier: Apache-2.0
// Pauses, token buckets and circuit breakers: row writes, reads and the
// readers of their result rows.

#include "core/storage/sql_common/flow_control_statements.h"

#include <utility>
#include <vector>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql {

using detail::assign;
using detail::col;
using detail::text_eq;

namespace {

// The SET list of a PostgreSQL upsert that rewrites every column of the row.
std::vector<Assignment> assign_all(const InsertRow& row) {
  // The key column is in the list too; after a conflict on it, the row already holds that value,
  // so setting it again changes nothing.
  std::vector<Assignment> out;
  out.reserve(row.size());
  for (const InsertEntry& e : row) {
    out.push_back(detail::assign_opt(e.column, e.value));
  }
  return out;
}

// REPLACE INTO on SQLite, an upsert on `key` rewriting the row on PostgreSQL.
Statement write_row(Dialect dialect, std::string_view table,
                    std::string_view key, InsertRow row) {
  Insert ins{.table = table};
  if (dialect == Dialect::kSqlite) {
    // REPLACE removes the conflicting row and inserts the new one, so a column missing from `row`
    // would fall back to its default. Callers therefore have to list every column they want to
    // keep.
    ins.replace = true;
    ins.rows.push_back(std::move(row));
    return render(ins, dialect);
  }
  // The SET list has to be built before the next line moves `row` away.
  std::vector<Assignment> set = assign_all(row);
  ins.rows.push_back(std::move(row));
  ins.conflict = OnConflict{{key}, std::move(set)};
  return detail::render_upsert(ins, dialect);
}

}  // namespace

namespace queue_state {

// The row is spelled out here, not passed through write_row(), so the PostgreSQL update sets
// paused and paused_at and leaves the key alone. The name is moved into the row once and not
// needed again; `now` goes into both the row and the update.
Statement pause(Dialect dialect, std::string queue_name, std::int64_t now) {
  Insert ins{.table = kTable,
             .rows = {{{"queue_name", SqlValue::text(std::move(queue_name))},
                       {"paused", SqlValue::boolean(true)},
                       {"paused_at", SqlValue::bigint(now)}}}};
  if (dialect == Dialect::kSqlite) {
    ins.replace = true;
    return render(ins, dialect);
  }
  ins.conflict = OnConflict{
      {"queue_name"},
      std::vector<Assignment>{assign("paused", SqlValue::boolean(true)),
                              assign("paused_at", SqlValue::bigint(now))}};
  return detail::render_upsert(ins, dialect);
}

Statement select_paused_names(Dialect dialect) {
  Select s{.columns = {col(kTable, "queue_name")}, .table = kTable};
  // The flag itself is tested, so a row whose paused is false is not reported, even though pause()
  // only ever writes true.
  s.where = eq(col(kTable, "paused"), Expr::value(SqlValue::boolean(true)));
  return render(s, dialect);
}

}  // namespace queue_state

namespace rate_limits {

// Values travel with their column names here, so the order of the entries is free; the reader
// below depends on positions instead.
Statement write_bucket(Dialect dialect, const BucketRow& b) {
  return write_row(dialect, kTable, "key",
                   {{"key", SqlValue::text(b.key)},
                    {"tokens", SqlValue::real(b.tokens)},
                    {"max_tokens", SqlValue::real(b.max_tokens)},
                    {"refill_rate", SqlValue::real(b.refill_rate)},
                    {"last_refill", SqlValue::bigint(b.last_refill)}});
}

// The column order is a contract with bucket_from_row(), which reads by index: key 0, tokens 1,
// max_tokens 2, refill_rate 3, last_refill 4.
Statement select_by_key_sqlite(std::string key) {
  Select s{.columns = {col(kTable, "key"), col(kTable, "tokens"),
                       col(kTable, "max_tokens"), col(kTable, "refill_rate"),
                       col(kTable, "last_refill")},
           .table = kTable};
  s.where = text_eq(kTable, "key", std::move(key));
  s.limit = 1;
  return render(s, Dialect::kSqlite);
}

// Expects the columns of select_by_key_sqlite() in the same order. The first read that fails ends
// the function with its error, so a partly filled bucket is never returned.
Result<BucketRow> bucket_from_row(const SqlRow& row) {
  BucketRow b;
  TOVRIN_ASSIGN_OR_RETURN(b.key, row.text(0));
  TOVRIN_ASSIGN_OR_RETURN(b.tokens, row.real(1));
  TOVRIN_ASSIGN_OR_RETURN(b.max_tokens, row.real(2));
  TOVRIN_ASSIGN_OR_RETURN(b.refill_rate, row.real(3));
  TOVRIN_ASSIGN_OR_RETURN(b.last_refill, row.bigint(4));
  return b;
}

}  // namespace rate_limits

namespace circuit_breakers {

namespace {

// The position of a name is the index breaker_from_row() reads, for example last_failure_at at 3
// and window_ms at 7. Adding or moving a name means changing the indexes there, and a new column
// also needs an entry in save(). The names are string literals, as Expr borrows them without
// copying.
constexpr std::string_view kColumns[] = {
    "task_name",          "state",
    "failure_count",      "last_failure_at",
    "opened_at",          "half_open_at",
    "threshold",          "window_ms",
    "cooldown_ms",        "half_open_max_probes",
    "half_open_success_rate", "half_open_probe_count",
    "half_open_success_count", "half_open_failure_count"};

std::vector<Expr> select_list() {
  std::vector<Expr> out;
  for (std::string_view c : kColumns) out.push_back(col(kTable, c));
  return out;
}

}  // namespace

// The three instants go through nullable_bigint() so that an absent one still has its entry in the
// row. Saving a breaker whose opened_at is unset thus overwrites an earlier opened_at with NULL on
// either dialect.
Statement save(Dialect dialect, const CircuitBreakerState& s) {
  return write_row(
      dialect, kTable, "task_name",
      {{"task_name", SqlValue::text(s.task_name)},
       {"state", SqlValue::integer(s.state)},
       {"failure_count", SqlValue::integer(s.failure_count)},
       {"last_failure_at", SqlValue::nullable_bigint(s.last_failure_at)},
       {"opened_at", SqlValue::nullable_bigint(s.opened_at)},
       {"half_open_at", SqlValue::nullable_bigint(s.half_open_at)},
       {"threshold", SqlValue::integer(s.threshold)},
       {"window_ms", SqlValue::bigint(s.window_ms)},
       {"cooldown_ms", SqlValue::bigint(s.cooldown_ms)},
       {"half_open_max_probes", SqlValue::integer(s.half_open_max_probes)},
       {"half_open_success_rate", SqlValue::real(s.half_open_success_rate)},
       {"half_open_probe_count", SqlValue::integer(s.half_open_probe_count)},
       {"half_open_success_count",
        SqlValue::integer(s.half_open_success_count)},
       {"half_open_failure_count",
        SqlValue::integer(s.half_open_failure_count)}});
}

Statement select_all(Dialect dialect) {
  // There is no WHERE and no ORDER BY, so callers get every saved breaker and must not count on
  // the order of the rows.
  return render(Select{.columns = select_list(), .table = kTable}, dialect);
}

// Uses the same column list as select_all(), so breaker_from_row() reads the rows of both.
Statement select_by_task_name(Dialect dialect, std::string task_name) {
  Select s{.columns = select_list(), .table = kTable};
  s.where = text_eq(kTable, "task_name", std::move(task_name));
  s.limit = 1;
  return render(s, dialect);
}

// Works on rows from either select above, as both take their columns from kColumns. Indexes 3 to 5
// are the instants that save() may write as NULL, hence the optional getters; the getters for the
// other columns match the types save() binds.
Result<CircuitBreakerState> breaker_from_row(const SqlRow& row) {
  CircuitBreakerState s;
  TOVRIN_ASSIGN_OR_RETURN(s.task_name, row.text(0));
  TOVRIN_ASSIGN_OR_RETURN(s.state, row.integer(1));
  TOVRIN_ASSIGN_OR_RETURN(s.failure_count, row.integer(2));
  TOVRIN_ASSIGN_OR_RETURN(s.last_failure_at, row.opt_bigint(3));
  TOVRIN_ASSIGN_OR_RETURN(s.opened_at, row.opt_bigint(4));
  TOVRIN_ASSIGN_OR_RETURN(s.half_open_at, row.opt_bigint(5));
  TOVRIN_ASSIGN_OR_RETURN(s.threshold, row.integer(6));
  TOVRIN_ASSIGN_OR_RETURN(s.window_ms, row.bigint(7));
  TOVRIN_ASSIGN_OR_RETURN(s.cooldown_ms, row.bigint(8));
  TOVRIN_ASSIGN_OR_RETURN(s.half_open_max_probes, row.integer(9));
  TOVRIN_ASSIGN_OR_RETURN(s.half_open_success_rate, row.real(10));
  TOVRIN_ASSIGN_OR_RETURN(s.half_open_probe_count, row.integer(11));
  TOVRIN_ASSIGN_OR_RETURN(s.half_open_success_count, row.integer(12));
  TOVRIN_ASSIGN_OR_RETURN(s.half_open_failure_count, row.integer(13));
  return s;
}

}  // namespace circuit_breakers

}  // namespace tovrin::sql
