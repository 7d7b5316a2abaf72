// SPDX-License-Identifier: Apache-2.0
// The commit step shared by the SQLite and PostgreSQL transaction helpers:
// both connections expose exec(), in_transaction() and mark_broken().
#pragma once

#include <string>

#include "core/result.h"

namespace tovrin::storage::internal {

inline constexpr const char* kSavepointName = "tovrin_sp";

// Commits the transaction (or releases the savepoint of a nested one). A
// failed COMMIT leaves the outcome unknown: whatever is left of the
// transaction is ended and the connection is marked broken so it is never
// handed out again. Returns the COMMIT's own status.
template <class Conn>
Status commit_or_break(Conn& conn, bool savepoint) {
  if (savepoint) {
    Status released =
        conn.exec(std::string("RELEASE SAVEPOINT ") + kSavepointName);
    if (!released.ok()) conn.mark_broken();
    return released;
  }
  Status committed = conn.exec("COMMIT");
  if (!committed.ok()) {
    if (conn.in_transaction()) conn.exec("ROLLBACK").ignore_error();
    conn.mark_broken();
  }
  return committed;
}

}  // namespace tovrin::storage::internal
