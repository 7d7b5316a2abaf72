// SPDX-License-Identifier: Apache-2.0
// Claims, dependencies, locks and settings: the inserts, selects and
// compare-and-set updates of the coordination tables.

#include "core/storage/sql_common/coordination_statements.h"

#include <algorithm>
#include <utility>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql {

using detail::assign;
using detail::col;
using detail::text_eq;

namespace execution_claims {

namespace {

// Builds the statements for claims, job dependencies, locks and settings. The builders fill an
// Insert, Select or Update description with values and render it for the dialect; nothing is
// executed here. Races between processes are settled by the database, and the caller reads the
// outcome from the result: a conflict clause turns a lost insert into zero changed rows, and a
// compare-and-set update matches no row once the expected owner or value has changed. The dialects
// part ways where a claim or a lock is first taken, so callers must read those results per engine.
std::vector<Expr> columns(std::initializer_list<std::string_view> names) {
  std::vector<Expr> out;
  for (std::string_view n : names) out.push_back(col(kTable, n));
  return out;
}

}  // namespace

// The three claim inserts share this builder and so name the same columns in the same order. Only
// the fence insert can pass an empty epoch.
InsertRow insert_row(std::string job_id, std::string worker_id,
                     std::int64_t claimed_at,
                     std::optional<std::int64_t> epoch) {
  return {{"job_id", SqlValue::text(std::move(job_id))},
          {"worker_id", SqlValue::text(std::move(worker_id))},
          {"claimed_at", SqlValue::bigint(claimed_at)},
          {"epoch", detail::opt_bigint(epoch)}};
}

Statement insert_claim(Dialect dialect, std::string job_id,
                       std::string worker_id, std::int64_t claimed_at,
                       std::int64_t epoch) {
  Insert ins{.table = kTable,
             .rows = {insert_row(std::move(job_id), std::move(worker_id),
                                 claimed_at, epoch)}};
  // In PostgreSQL a unique violation aborts the whole surrounding transaction, so a job already
  // claimed has to show up as zero changed rows instead. In SQLite the same violation by default
  // undoes only the statement.
  if (dialect == Dialect::kPostgres) {
    ins.conflict = OnConflict{{"job_id"}, std::nullopt};
  }
  return render(ins, dialect);
}

Statement insert_fence_claim(Dialect dialect, std::string job_id,
                             std::string worker_id, std::int64_t claimed_at,
                             std::optional<std::int64_t> epoch) {
  // Without a conflict clause, an existing claim on the job surfaces as an error in both dialects
  // and is never passed over silently.
  Insert ins{.table = kTable,
             .rows = {insert_row(std::move(job_id), std::move(worker_id),
                                 claimed_at, epoch)}};
  return render(ins, dialect);
}

std::vector<Statement> insert_batch_pg(const std::vector<std::string>& job_ids,
                                       const std::string& worker_id,
                                       std::int64_t claimed_at,
                                       const std::vector<std::int64_t>& epochs) {
  std::vector<Statement> out;
  // 12000 jobs give blocks starting at 0, 5000 and 10000, the last with 2000 rows; exactly 5000
  // jobs give one. A full block holds 20000 values, below the 65535 parameters PostgreSQL's
  // protocol allows in one statement.
  for (std::size_t start = 0; start < job_ids.size(); start += kBatchChunk) {
    const std::size_t end = std::min(job_ids.size(), start + kBatchChunk);
    Insert ins{.table = kTable};
    ins.rows.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      // The index i runs over the whole list, not the block, so job and epoch stay paired across
      // blocks. The worker id is copied because each row needs its own.
      ins.rows.push_back(insert_row(job_ids[i], worker_id, claimed_at,
                                    epochs[i]));
    }
    ins.conflict = OnConflict{{"job_id"}, std::nullopt};
    // A job that was already claimed is missing from the returned rows, so results must be matched
    // by job_id and not by position.
    ins.returning = columns({"job_id", "epoch"});
    Statement st = render(ins, Dialect::kPostgres);
    st.mark_uncacheable();  // the text depends on the row count
    out.push_back(std::move(st));
  }
  return out;
}

Statement select_job_ids_in(Dialect dialect, std::vector<std::string> job_ids) {
  Select s{.columns = columns({"job_id"}), .table = kTable};
  s.where = Expr::in_set(col(kTable, "job_id"),
                         SqlValue::text_array(std::move(job_ids)));
  return render(s, dialect);
}

Statement select_not_held_by_workers(Dialect dialect,
                                     std::vector<std::string> worker_ids) {
  Select s{.columns = columns({"job_id", "worker_id"}), .table = kTable};
  // With claims held by w1, w2 and w3 and the list {w1, w3}, only w2's claims come back. The owner
  // is selected too because a reclaim has to name the previous worker.
  s.where = Expr::negate(Expr::in_set(
      col(kTable, "worker_id"), SqlValue::text_array(std::move(worker_ids))));
  return render(s, dialect);
}

Statement select_worker_epoch_by_job_id(Dialect dialect, std::string job_id) {
  Select s{.columns = columns({"worker_id", "epoch"}), .table = kTable};
  s.where = text_eq(kTable, "job_id", std::move(job_id));
  s.limit = 1;
  return render(s, dialect);
}

Statement select_worker_epoch_by_job_id_in(Dialect dialect,
                                           std::vector<std::string> job_ids) {
  // job_id is part of the result because the rows come in no fixed order and a job without a claim
  // has no row.
  Select s{.columns = columns({"job_id", "worker_id", "epoch"}), .table = kTable};
  s.where = Expr::in_set(col(kTable, "job_id"),
                         SqlValue::text_array(std::move(job_ids)));
  return render(s, dialect);
}

Statement update_worker_id_claimed_at_epoch_by_job_id_worker_id(
    Dialect dialect, std::string job_id, std::string previous_worker,
    std::string new_worker, std::int64_t claimed_at, std::int64_t epoch) {
  Update u{.table = kTable,
           .set = {assign("worker_id", SqlValue::text(std::move(new_worker))),
                   assign("claimed_at", SqlValue::bigint(claimed_at)),
                   assign("epoch", SqlValue::bigint(epoch))}};
  // If two processes both try to reclaim from w1, the first changes the owner and the second then
  // matches no row. Owner, time and epoch change in one statement, so no reader sees the new
  // worker with the old epoch.
  u.where = Expr::both(text_eq(kTable, "job_id", std::move(job_id)),
                       text_eq(kTable, "worker_id", std::move(previous_worker)));
  return detail::render_update(u, dialect);
}

}  // namespace execution_claims

namespace job_dependencies {

Statement insert(Dialect dialect, std::string id, std::string job_id,
                 std::string depends_on_job_id) {
  Insert ins{.table = kTable,
             .rows = {{{"id", SqlValue::text(std::move(id))},
                       {"job_id", SqlValue::text(std::move(job_id))},
                       {"depends_on_job_id",
                        SqlValue::text(std::move(depends_on_job_id))}}}};
  return render(ins, dialect);
}

// Follows one level only: if a depends on b and b on c, asking for a returns b and not c.
Statement select_dependencies_of(Dialect dialect, std::string job_id) {
  Select s{.columns = {col(kTable, "depends_on_job_id")}, .table = kTable};
  s.where = text_eq(kTable, "job_id", std::move(job_id));
  return render(s, dialect);
}

// The reverse direction over the same rows: with a depending on b, asking for b returns a.
Statement select_dependents_of(Dialect dialect, std::string job_id) {
  Select s{.columns = {col(kTable, "job_id")}, .table = kTable};
  s.where = text_eq(kTable, "depends_on_job_id", std::move(job_id));
  return render(s, dialect);
}

}  // namespace job_dependencies

namespace distributed_locks {

Statement acquire(Dialect dialect, const LockRow& row) {
  Insert ins{.table = kTable,
             .rows = {{{"lock_name", SqlValue::text(row.lock_name)},
                       {"owner_id", SqlValue::text(row.owner_id)},
                       {"acquired_at", SqlValue::bigint(row.acquired_at)},
                       {"expires_at", SqlValue::bigint(row.expires_at)}}}};
  // REPLACE removes a row with the same name before inserting, so it takes over an expired lock in
  // one step but would evict a live holder just the same; the read before it must rule that out.
  // The PostgreSQL branch leaves an existing row alone even when expired, and taking that over is
  // a separate update.
  if (dialect == Dialect::kSqlite) {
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

// Cells are read by position, so this order must stay that of the column list in
// select_by_lock_name. The first cell that fails to read ends the conversion with its error.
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
  // The name is the whole condition: neither the former owner nor the expiry is tested, so the
  // caller must have established that the lock is expired before running this.
  u.where = text_eq(kTable, "lock_name", std::move(lock_name));
  return detail::render_update(u, dialect);
}

Statement update_expires_at_by_lock_name_owner_id(Dialect dialect,
                                                  std::string lock_name,
                                                  std::string owner_id,
                                                  std::int64_t expires_at) {
  Update u{.table = kTable,
           .set = {assign("expires_at", SqlValue::bigint(expires_at))}};
  // Zero changed rows tell the caller that the lock is gone or now belongs to another owner. The
  // acquisition time is left as it was.
  u.where = Expr::both(text_eq(kTable, "lock_name", std::move(lock_name)),
                       text_eq(kTable, "owner_id", std::move(owner_id)));
  return detail::render_update(u, dialect);
}

}  // namespace distributed_locks

namespace dashboard_settings {

namespace {

Insert settings_row(std::string key, std::string value, std::int64_t now) {
  return Insert{.table = kTable,
                .rows = {{{"key", SqlValue::text(std::move(key))},
                          {"value", SqlValue::text(std::move(value))},
                          {"updated_at", SqlValue::bigint(now)}}}};
}

// Both settings selects use this list, so one reader by position fits the rows of either.
std::vector<Expr> select_list() {
  return {col(kTable, "key"), col(kTable, "value"), col(kTable, "updated_at")};
}

}  // namespace

Statement upsert_on_key(Dialect dialect, std::string key, std::string value,
                        std::int64_t now) {
  // The value is copied here, not moved, because the update assignments below need it again. For
  // an existing key the last writer wins, whatever value was stored.
  Insert ins = settings_row(std::move(key), value, now);
  ins.conflict = OnConflict{{"key"},
                            std::vector<Assignment>{
                                assign("value", SqlValue::text(value)),
                                assign("updated_at", SqlValue::bigint(now))}};
  return detail::render_upsert(ins, dialect);
}

Statement insert_if_absent(Dialect dialect, std::string key,
                           std::string value, std::int64_t now) {
  Insert ins = settings_row(std::move(key), std::move(value), now);
  // With no target named, a clash on any unique constraint of the table is skipped, and the stored
  // value and its time stay untouched.
  ins.conflict = OnConflict{{}, std::nullopt};
  return render(ins, dialect);
}

Statement update_value_updated_at_by_key_value(Dialect dialect,
                                               std::string key,
                                               std::string expected,
                                               std::string value,
                                               std::int64_t now) {
  Update u{.table = kTable,
           .set = {assign("value", SqlValue::text(std::move(value))),
                   assign("updated_at", SqlValue::bigint(now))}};
  // If two writers both read "a" and the first stores "b", the second still expects "a", matches
  // no row and has to read again. A missing key also changes zero rows, so this never creates a
  // setting.
  u.where = Expr::both(text_eq(kTable, "key", std::move(key)),
                       text_eq(kTable, "value", std::move(expected)));
  return detail::render_update(u, dialect);
}

Statement select_all(Dialect dialect) {
  return render(Select{.columns = select_list(), .table = kTable}, dialect);
}

Statement select_by_key(Dialect dialect, std::string key) {
  Select s{.columns = select_list(), .table = kTable};
  s.where = text_eq(kTable, "key", std::move(key));
  s.limit = 1;
  return render(s, dialect);
}

}  // namespace dashboard_settings

}  // namespace tovrin::sql
