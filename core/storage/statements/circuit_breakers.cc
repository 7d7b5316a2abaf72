// SPDX-License-Identifier: Apache-2.0
// The statements over `circuit_breakers` and the reader of its rows.

#include "core/storage/statements/circuit_breakers.h"

#include <utility>
#include <vector>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::circuit_breakers {

namespace {

// Writes and reads whole rows of `circuit_breakers`, keyed by task_name. The array below fixes the
// order of the columns in both selects, and breaker_from_row picks the cells up by that same
// position, so the two must be changed together. The save names its columns itself and does not
// depend on the order. No breaker logic lives here: the state, counters and instants pass through
// unchanged.
constexpr std::string_view kColumns[] = {"task_name",
                                         "state",
                                         "failure_count",
                                         "last_failure_at",
                                         "opened_at",
                                         "half_open_at",
                                         "threshold",
                                         "window_ms",
                                         "cooldown_ms",
                                         "half_open_max_probes",
                                         "half_open_success_rate",
                                         "half_open_probe_count",
                                         "half_open_success_count",
                                         "half_open_failure_count"};

std::vector<Expr> select_list() { return detail::columns_of(kTable, kColumns); }

}  // namespace

// Replaces the stored state as a whole and does not add to the counters. The caller therefore has
// to pass a complete record, because a field left at its default overwrites what was stored. The
// instants use the nullable form, so clearing opened_at in the record also clears it in the table.
Statement save(Dialect dialect, const CircuitBreakerState& s) {
  return detail::write_whole_row(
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
  return render(Select{.columns = select_list(), .table = kTable}, dialect);
}

// task_name is the key the save conflicts on, so at most one row is expected; a task without a
// saved breaker gives an empty result, not an error.
Statement select_by_task_name(Dialect dialect, std::string task_name) {
  Select s{.columns = select_list(), .table = kTable};
  s.where = detail::text_eq(kTable, "task_name", std::move(task_name));
  s.limit = 1;
  return render(s, dialect);
}

// The indexes 0 to 13 are positions in kColumns: 3 is last_failure_at and 10 is
// half_open_success_rate. A column added in the middle shifts all indexes after it. The three
// instants are read as optional because the save may have written NULL, and the first cell that
// cannot be read ends the function with its error.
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

}  // namespace tovrin::sql::circuit_breakers
