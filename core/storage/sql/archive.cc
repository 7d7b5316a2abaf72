// SPDX-License-Identifier: Apache-2.0
// The archive step: finished jobs move from `jobs` to `archived_jobs` in one
// writing transaction. Also the moves a completion owes: the Complete jobs
// it left in `jobs` when their move failed, made later by a worker's
// maintenance.
#include "core/clock.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/sql_common/archive_sql.h"
#include "core/storage/statements/jobs.h"

namespace tovrin::storage::sqlops {

namespace {

// Owed moves one call makes at most: each copies a large payload inside
// the engine (seconds at 60 MB), and the maintenance pass that asks must
// not hold up the tick for long. The rest wait for the next call.
constexpr std::int64_t kOwedMovesPerCall = 16;

}  // namespace

Result<std::uint64_t> SqlBackend::archive_old_jobs(std::int64_t cutoff) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  // Looked for first: a queue opened on a current store (every open runs
  // this step) takes no write lock, and waits for no writer, when nothing
  // is due.
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> due,
      conn.query(migrations::archive_due(conn.dialect(), cutoff)));
  if (due.empty()) return std::uint64_t{0};
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<std::uint64_t> {
    TOVRIN_ASSIGN_OR_RETURN(
        std::int64_t archived,
        conn.execute(migrations::archive_insert(conn.dialect(), cutoff)));
    TOVRIN_TRY(conn.execute(migrations::archive_delete(conn.dialect(), cutoff)));
    return static_cast<std::uint64_t>(archived);
  });
}

Result<bool> SqlBackend::move_to_archive(Session& conn, const std::string& id) {
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<bool> {
    TOVRIN_TRY(
        conn.execute(migrations::archive_insert_by_id(conn.dialect(), id)));
    TOVRIN_ASSIGN_OR_RETURN(
        std::int64_t deleted,
        conn.execute(migrations::archive_delete_by_id(conn.dialect(), id)));
    return deleted > 0;
  });
}

Result<std::uint64_t> SqlBackend::archive_owed_moves() const {
  if (!archive_owed_.exchange(false, std::memory_order_acq_rel)) {
    return std::uint64_t{0};
  }
  // Owed again until the moves below are all made: a completion that
  // fails meanwhile sets it again itself.
  auto owe = [this] { archive_owed_.store(true, std::memory_order_release); };
  Result<SessionLease> lease = session();
  if (!lease.ok()) {
    owe();
    return std::move(lease).error();
  }
  Session& conn = **lease;
  // Every Complete job in `jobs` (the status index finds them), this
  // handle's or another's: a move is the same whoever makes it, and one
  // that another session makes meanwhile leaves nothing here to delete.
  Result<std::vector<sql::SqlRow>> rows = conn.query(
      sql::jobs::select_ids_complete_before(conn.dialect(), kMaxMillis,
                                            kOwedMovesPerCall));
  if (!rows.ok()) {
    owe();
    return std::move(rows).error();
  }
  std::uint64_t moved = 0;
  // The first failure ends the call: the rest would most likely meet it
  // too.
  for (const sql::SqlRow& row : *rows) {
    Result<std::string> id = row.text(0);
    Result<bool> done =
        id.ok() ? move_to_archive(conn, *id) : Result<bool>(id.error());
    if (!done.ok()) {
      owe();
      return std::move(done).error();
    }
    moved += *done ? 1 : 0;
  }
  // A full window may have more behind it; a window of rows none of which
  // could go (an archived namesake that differs) asks nothing more.
  if (rows->size() == static_cast<std::size_t>(kOwedMovesPerCall) &&
      moved > 0) {
    owe();
  }
  return moved;
}

}  // namespace tovrin::storage::sqlops
