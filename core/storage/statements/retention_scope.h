// SPDX-License-Identifier: Apache-2.0
// The statement pieces that keep a retention purge to one namespace: the
// namespace test of a history table that carries its own namespace, the
// ownership tests of `job_errors` (which has none: an error belongs to the
// namespace of its job, live or archived), and the step of the walk that
// lists the namespaces present in a table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql::retention_scope {

// "(<table>.namespace = ?)", or "(<table>.namespace IS NULL)" without a
// namespace: either form can use the table's namespace index. `table` must
// be a constant with a namespace column.
Expr namespace_is(std::string_view table, const std::optional<std::string>& ns);

// Job errors whose job is in `jobs` or in `archived_jobs` with the
// namespace: "(EXISTS (... jobs ... ) OR EXISTS (... archived_jobs ...))",
// each a primary-key lookup per error.
Expr job_error_owned_by(const std::optional<std::string>& ns);
// Job errors whose job is in neither table (its rows were purged, or it
// never had any).
Expr job_error_unowned();

// SELECT MIN(<table>.namespace) FROM <table> WHERE (<table>.namespace > ?)
// with `after`, or WHERE (<table>.namespace IS NOT NULL) without it: the
// next namespace of the table, one row that is NULL past the last.
Statement next_namespace(Dialect dialect, std::string_view table,
                         const std::optional<std::string>& after);

}  // namespace tovrin::sql::retention_scope
