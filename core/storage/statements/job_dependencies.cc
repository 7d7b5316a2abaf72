// SPDX-License-Identifier: Apache-2.0
// The statements over `job_dependencies`.

#include "core/storage/statements/job_dependencies.h"

#include <utility>

namespace tovrin::sql::job_dependencies {

using detail::col;
using detail::text_eq;

// Each function describes its statement as a query value and renders it for the dialect, so
// nothing here touches a database. The two selects mirror each other: one tests the waiting job
// and returns what it waits for, the other tests the awaited job and returns the jobs waiting for
// it. The delete joins both tests with OR.
Statement insert(Dialect dialect, std::string id, std::string job_id,
                 std::string depends_on_job_id) {
  Insert ins{.table = kTable,
             .rows = {{{"id", SqlValue::text(std::move(id))},
                       {"job_id", SqlValue::text(std::move(job_id))},
                       {"depends_on_job_id",
                        SqlValue::text(std::move(depends_on_job_id))}}}};
  return render(ins, dialect);
}

Statement select_dependencies_of(Dialect dialect, std::string job_id) {
  Select s{.columns = {col(kTable, "depends_on_job_id")}, .table = kTable};
  s.where = text_eq(kTable, "job_id", std::move(job_id));
  return render(s, dialect);
}

Statement select_dependents_of(Dialect dialect, std::string job_id) {
  Select s{.columns = {col(kTable, "job_id")}, .table = kTable};
  s.where = text_eq(kTable, "depends_on_job_id", std::move(job_id));
  return render(s, dialect);
}

Statement delete_touching_jobs(Dialect dialect, IdSet job_ids) {
  // Both tests need the whole set and each takes it by move, so the copy must exist before the
  // first move.
  IdSet again = job_ids;
  return detail::delete_where(
      dialect, kTable,
      Expr::either(
          detail::in_set(kTable, "job_id", std::move(job_ids)),
          detail::in_set(kTable, "depends_on_job_id", std::move(again))));
}

}  // namespace tovrin::sql::job_dependencies
