// SPDX-License-Identifier: Apache-2.0
// Binding a rendered statement's values to a prepared SQLite statement, by
// position: the first value to the first "?".
#pragma once

#include <sqlite3.h>

#include "core/result.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::storage::sqlite {

// REQUIRES: statement.dialect() is SQLite, and every parameter of `stmt` is
// NULL (freshly prepared, or its bindings cleared). Text and blobs are bound in
// place, not copied (a batch insert binds thousands of them): `statement`
// must outlive every step of `stmt`, and the caller clears the bindings or
// finalizes `stmt` before `statement` goes away. On failure the bindings
// already made stay; the caller resets or finalizes `stmt`.
Status bind_statement(sqlite3* db, sqlite3_stmt* stmt,
                      const sql::Statement& statement);

}  // namespace tovrin::storage::sqlite
