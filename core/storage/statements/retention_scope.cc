// SPDX-License-Identifier: Apache-2.0
// The namespace pieces of the retention purges.

#include "core/storage/statements/retention_scope.h"

#include <utility>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::retention_scope {

namespace {

// Builds the conditions that limit a purge to one namespace and the query that steps through a
// table's namespaces. Errors carry no namespace, so their tests look up the job in jobs and
// archived_jobs through correlated EXISTS subqueries. The walk skips NULL, so rows without a
// namespace need their own pass with an empty optional.
constexpr std::string_view kJobs = "jobs";
constexpr std::string_view kArchived = "archived_jobs";
constexpr std::string_view kErrors = "job_errors";

// The row of `table` whose id is the error's job id.
Expr job_row(std::string_view table) {
  return eq(Expr::column(table, "id"), Expr::column(kErrors, "job_id"));
}

}  // namespace

// An absent namespace needs IS NULL, because an equality test against NULL matches no row.
Expr namespace_is(std::string_view table,
                  const std::optional<std::string>& ns) {
  Expr column = Expr::column(table, "namespace");
  if (!ns) return Expr::is_null(std::move(column));
  return detail::cmp(std::move(column), CompareOp::kEq, detail::txt(*ns));
}

Expr job_error_owned_by(const std::optional<std::string>& ns) {
  return Expr::either(
      Expr::exists(kJobs, Expr::both(job_row(kJobs), namespace_is(kJobs, ns))),
      Expr::exists(kArchived, Expr::both(job_row(kArchived),
                                         namespace_is(kArchived, ns))));
}

// Both lookups must fail: a job that has moved to the archive still owns its errors.
Expr job_error_unowned() {
  return Expr::both(Expr::negate(Expr::exists(kJobs, job_row(kJobs))),
                    Expr::negate(Expr::exists(kArchived, job_row(kArchived))));
}

Statement next_namespace(Dialect dialect, std::string_view table,
                         const std::optional<std::string>& after) {
  Expr column = Expr::column(table, "namespace");
  // Feed each result back as `after`: with namespaces a, a and c the steps give a, then c, then
  // NULL, which ends the walk.
  Expr where = after ? detail::cmp(column, CompareOp::kGt, detail::txt(*after))
                     : Expr::is_not_null(column);
  return render(detail::select_from(table, {Expr::aggregate("min", column)},
                                    std::move(where)),
                dialect);
}

}  // namespace tovrin::sql::retention_scope
