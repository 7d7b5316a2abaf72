// SPDX-License-Identifier: Apache-2.0
// The statements over `distributed_locks` and the reader of its rows.

#include "core/storage/statements/distributed_locks.h"

#include <utility>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::distributed_locks {

using detail::assign;
using detail::col;
using detail::text_eq;

// Builds the SQL for a table of named locks with expiry times and decodes the rows it reads back.
// Nothing here runs a statement or reads a clock: callers supply the times, execute the result and
// judge from the row or the affected count whether they hold the lock. A caller inserts a lock,
// reads the current holder, then extends or releases with its own owner id. The two dialects part
// ways on a name that is already present: SQLite replaces the row, PostgreSQL leaves it as it was.
Statement acquire(Dialect dialect, const LockRow& row) {
  Insert ins{.table = kTable,
             .rows = {{{"lock_name", SqlValue::text(row.lock_name)},
                       {"owner_id", SqlValue::text(row.owner_id)},
                       {"acquired_at", SqlValue::bigint(row.acquired_at)},
                       {"expires_at", SqlValue::bigint(row.expires_at)}}}};
  if (dialect == Dialect::kSqlite) {
    // The replacement tests neither owner nor expiry, so the statement itself does not protect a
    // live holder.
    ins.replace = true;
  } else {
    ins.conflict = OnConflict{{"lock_name"}, std::nullopt};
  }
  return render(ins, dialect);
}

Statement select_by_lock_name(Dialect dialect, std::string lock_name) {
  Select s{.columns = {col(kTable, "lock_name"), col(kTable, "owner_id"),
                       col(kTable, "acquired_at"), col(kTable, "expires_at")},
           .table = kTable};
  s.where = text_eq(kTable, "lock_name", std::move(lock_name));
  s.limit = 1;
  return render(s, dialect);
}

Statement select_by_lock_name_skip_locked(Dialect dialect,
                                          std::string lock_name) {
  Select s{.columns = {col(kTable, "lock_name"), col(kTable, "owner_id"),
                       col(kTable, "acquired_at"), col(kTable, "expires_at")},
           .table = kTable};
  s.where = text_eq(kTable, "lock_name", std::move(lock_name));
  s.limit = 1;
  s.lock = RowLock::kForUpdateSkipLocked;
  return render(s, dialect);
}

// Columns are read by position, so this order must match the select lists of both lock reads. The
// first column that fails to convert ends the read with its error.
Result<LockRow> lock_from_row(const SqlRow& row) {
  LockRow out;
  TOVRIN_ASSIGN_OR_RETURN(out.lock_name, row.text(0));
  TOVRIN_ASSIGN_OR_RETURN(out.owner_id, row.text(1));
  TOVRIN_ASSIGN_OR_RETURN(out.acquired_at, row.bigint(2));
  TOVRIN_ASSIGN_OR_RETURN(out.expires_at, row.bigint(3));
  return out;
}

Statement update_owner_id_acquired_at_expires_at_by_lock_name(
    Dialect dialect, std::string lock_name, std::string owner_id,
    std::int64_t acquired_at, std::int64_t expires_at) {
  Update u{.table = kTable,
           .set = {assign("owner_id", SqlValue::text(std::move(owner_id))),
                   assign("acquired_at", SqlValue::bigint(acquired_at)),
                   assign("expires_at", SqlValue::bigint(expires_at))}};
  // Only the name is matched, not the old owner or expiry. The caller must already have
  // established that the row may be taken.
  u.where = text_eq(kTable, "lock_name", std::move(lock_name));
  return detail::render_update(u, dialect);
}

Statement update_expires_at_by_lock_name_owner_id(Dialect dialect,
                                                  std::string lock_name,
                                                  std::string owner_id,
                                                  std::int64_t expires_at) {
  Update u{.table = kTable,
           .set = {assign("expires_at", SqlValue::bigint(expires_at))}};
  // With the owner in the condition, a caller whose lock has passed to someone else updates no row
  // and leaves the new holder's expiry alone.
  u.where = Expr::both(text_eq(kTable, "lock_name", std::move(lock_name)),
                       text_eq(kTable, "owner_id", std::move(owner_id)));
  return detail::render_update(u, dialect);
}

Statement delete_by_lock_name_and_owner(Dialect dialect, std::string lock_name,
                                        std::string owner_id) {
  return detail::delete_where(
      dialect, kTable,
      Expr::both(text_eq(kTable, "lock_name", std::move(lock_name)),
                 text_eq(kTable, "owner_id", std::move(owner_id))));
}

// The bound is inclusive: with now = 1000, a lock expiring at 1000 is deleted and one expiring at
// 1001 stays.
Statement delete_expires_at_until(Dialect dialect, std::int64_t now) {
  return detail::delete_where(
      dialect, kTable,
      detail::bigint_cmp(kTable, "expires_at", CompareOp::kLe, now));
}

}  // namespace tovrin::sql::distributed_locks
