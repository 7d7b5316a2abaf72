// SPDX-License-Identifier: Apache-2.0
// The statement that serialises the writers of one named key for the rest
// of a transaction. SQLite needs none: its writing transactions already
// hold the database's one write lock from BEGIN IMMEDIATE on. PostgreSQL
// takes a transaction-scoped advisory lock on a hash of the schema and the
// key, released by COMMIT or ROLLBACK; a hash collision only makes two
// unrelated writers wait for one another.
#pragma once

#include <optional>
#include <string>

#include "core/storage/sql_common/statement.h"

namespace tovrin::sql::writer_locks {

// Waits until no other transaction holds `key` and holds it until this
// transaction ends. Returns one row. None on SQLite.
std::optional<Statement> hold_until_commit(Dialect dialect,
                                           const std::string& key);

}  // namespace tovrin::sql::writer_locks
