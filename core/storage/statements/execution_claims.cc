// SPDX-License-Identifier: Apache-2.0
// The inserts, selects, compare-and-set reclaim and deletes of
// `execution_claims`.

#include "core/storage/statements/execution_claims.h"

#include <algorithm>
#include <utility>

namespace tovrin::sql::execution_claims {

using detail::assign;
using detail::col;
using detail::text_eq;

namespace {

// Builds the SQL that records which worker holds which job, with the claim time and an epoch. A
// claim is inserted singly or in batches, read back under a row lock suited to the caller, moved
// to another worker by compare-and-set, and deleted by job or by age. The functions keep no state
// and only return statements, so the row locks last as long as the transaction in which the caller
// runs them.
std::vector<Expr> columns(std::initializer_list<std::string_view> names) {
  return detail::columns_of(kTable, names);
}

}  // namespace

InsertRow insert_row(std::string job_id, std::string worker_id,
                     std::int64_t claimed_at,
                     std::optional<std::int64_t> epoch) {
  return {{"job_id", SqlValue::text(std::move(job_id))},
          {"worker_id", SqlValue::text(std::move(worker_id))},
          {"claimed_at", SqlValue::bigint(claimed_at)},
          {"epoch", detail::opt_bigint(epoch)}};
}

// On PostgreSQL a job that is already claimed yields zero inserted rows and no error. On SQLite
// there is no conflict clause, so the same case comes back as a constraint failure. Callers have
// to treat both as a lost claim.
Statement insert_claim(Dialect dialect, std::string job_id,
                       std::string worker_id, std::int64_t claimed_at,
                       std::int64_t epoch) {
  Insert ins{.table = kTable,
             .rows = {insert_row(std::move(job_id), std::move(worker_id),
                                 claimed_at, epoch)}};
  if (dialect == Dialect::kPostgres) {
    ins.conflict = OnConflict{{"job_id"}, std::nullopt};
  }
  return render(ins, dialect);
}

// No conflict clause in either dialect: an existing claim for the job makes the insert fail
// instead of being skipped. The epoch may be absent here, unlike in insert_claim.
Statement insert_fence_claim(Dialect dialect, std::string job_id,
                             std::string worker_id, std::int64_t claimed_at,
                             std::optional<std::int64_t> epoch) {
  Insert ins{.table = kTable,
             .rows = {insert_row(std::move(job_id), std::move(worker_id),
                                 claimed_at, epoch)}};
  return render(ins, dialect);
}

// Splits the claims over as many multi-row inserts as the dialect's chunk size requires; an empty
// job_ids gives no statements. epochs is read at the same index as job_ids, so it needs at least
// as many entries. The statements are separate, so claiming all or nothing takes a surrounding
// transaction.
std::vector<Statement> insert_batch(Dialect dialect,
                                    const std::vector<std::string>& job_ids,
                                    const std::string& worker_id,
                                    std::int64_t claimed_at,
                                    const std::vector<std::int64_t>& epochs) {
  const bool lite = dialect == Dialect::kSqlite;
  std::vector<Statement> out;
  for (std::size_t start = 0; start < job_ids.size();) {
    const std::size_t left = job_ids.size() - start;
    // The run length must be at least 1, or the loop would not advance. For example, 3 ids with
    // runs of 2 and 1 move start from 0 to 2 to 3 and give two statements.
    const std::size_t end =
        start + detail::multi_row_run(left, lite ? kSqliteBatchChunk : kBatchChunk);
    Insert ins{.table = kTable};
    ins.rows.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      ins.rows.push_back(
          insert_row(job_ids[i], worker_id, claimed_at, epochs[i]));
    }
    ins.conflict = OnConflict{{"job_id"}, std::nullopt};
    // Conflicting rows are skipped and RETURNING lists just the inserted ones, so a job id missing
    // from the results was not claimed by this call.
    ins.returning = columns({"job_id", "epoch"});
    out.push_back(render(ins, dialect));
    start = end;
  }
  return out;
}

Statement select_job_ids_in(Dialect dialect, std::vector<std::string> job_ids) {
  Select s{.columns = columns({"job_id"}), .table = kTable};
  s.where = Expr::in_set(col(kTable, "job_id"),
                         SqlValue::text_array(std::move(job_ids)));
  s.lock = RowLock::kForUpdate;
  return render(s, dialect);
}

Statement select_not_held_by_workers(Dialect dialect,
                                     std::vector<std::string> worker_ids) {
  Select s{.columns = columns({"job_id", "worker_id"}), .table = kTable};
  // An empty worker list excludes nobody, so the statement then selects every claim that is not
  // locked by another transaction.
  s.where = Expr::negate(Expr::in_set(
      col(kTable, "worker_id"), SqlValue::text_array(std::move(worker_ids))));
  s.lock = RowLock::kForUpdateSkipLocked;
  return render(s, dialect);
}

Statement select_worker_epoch_by_job_id(Dialect dialect, std::string job_id,
                                        RowLock lock) {
  Select s{.columns = columns({"worker_id", "epoch"}), .table = kTable};
  s.where = text_eq(kTable, "job_id", std::move(job_id));
  s.limit = 1;
  s.lock = lock;
  return render(s, dialect);
}

Statement select_worker_epoch_by_job_id_in(Dialect dialect,
                                           std::vector<std::string> job_ids) {
  Select s{.columns = columns({"job_id", "worker_id", "epoch"}),
           .table = kTable};
  s.where = Expr::in_set(col(kTable, "job_id"),
                         SqlValue::text_array(std::move(job_ids)));
  // NOWAIT makes PostgreSQL raise an error at once if another transaction holds one of these rows,
  // so the caller must be ready for the whole read to fail.
  s.lock = RowLock::kForUpdateNoWait;
  return render(s, dialect);
}

// Takes no row lock, so the owner may change after the read. A later write should test worker_id
// again, as the compare-and-set update does.
Statement select_owner_by_job_id_in(Dialect dialect,
                                    std::vector<std::string> job_ids) {
  Select s{.columns = columns({"job_id", "worker_id"}), .table = kTable};
  s.where = Expr::in_set(col(kTable, "job_id"),
                         SqlValue::text_array(std::move(job_ids)));
  return render(s, dialect);
}

Statement select_job_epoch_by_worker_claimed_within(Dialect dialect,
                                                    std::string worker_id,
                                                    std::int64_t from,
                                                    std::int64_t to) {
  Select s{.columns = columns({"job_id", "epoch"}), .table = kTable};
  // Both ends are inclusive: from 100 to 200 takes claims made at 100 and at 200.
  s.where = Expr::both(
      text_eq(kTable, "worker_id", std::move(worker_id)),
      Expr::both(detail::bigint_cmp(kTable, "claimed_at", CompareOp::kGe, from),
                 detail::bigint_cmp(kTable, "claimed_at", CompareOp::kLe, to)));
  // job_id breaks ties between claims made at the same time, which keeps the order repeatable.
  s.order_by = {OrderTerm{col(kTable, "claimed_at")},
                OrderTerm{col(kTable, "job_id")}};
  return render(s, dialect);
}

Statement update_worker_id_claimed_at_epoch_by_job_id_worker_id(
    Dialect dialect, std::string job_id, std::string previous_worker,
    std::string new_worker, std::int64_t claimed_at, std::int64_t epoch) {
  Update u{.table = kTable,
           .set = {assign("worker_id", SqlValue::text(std::move(new_worker))),
                   assign("claimed_at", SqlValue::bigint(claimed_at)),
                   assign("epoch", SqlValue::bigint(epoch))}};
  // The previous worker is the compare part. If two callers both read w1 and the first moves the
  // claim to w2, the second matches no row, so the affected count tells who won.
  u.where =
      Expr::both(text_eq(kTable, "job_id", std::move(job_id)),
                 text_eq(kTable, "worker_id", std::move(previous_worker)));
  return detail::render_update(u, dialect);
}

Statement delete_by_job_id(Dialect dialect, std::string job_id) {
  return detail::delete_by_text(dialect, kTable, "job_id", std::move(job_id));
}

Statement delete_job_id_in(Dialect dialect, IdSet job_ids) {
  return detail::delete_by_set(dialect, kTable, "job_id", std::move(job_ids));
}

Statement delete_claimed_at_before(Dialect dialect, std::int64_t cutoff) {
  // DELETE FROM execution_claims WHERE ((execution_claims.claimed_at < ?)
  //   AND NOT EXISTS (SELECT 1 FROM jobs WHERE ((jobs.id =
  //   execution_claims.job_id) AND (jobs.status = ?)))), written with the
  // writer's primitive appends for the correlated test on `jobs`.
  Statement st(dialect);
  st.append("DELETE FROM ");
  st.identifier(kTable);
  st.append(" WHERE (");
  // The comparison is strict, so a claim made exactly at the cutoff stays. This value is written
  // before the status, and the placeholders follow that order.
  detail::bigint_cmp(kTable, "claimed_at", CompareOp::kLt, cutoff).write(st);
  st.append(" AND NOT EXISTS (SELECT 1 FROM ");
  st.identifier("jobs");
  st.append(" WHERE (");
  // Ties the subquery to the claim being tested. A claim whose job has no row in jobs finds no
  // match and is deleted once it is old enough.
  eq(col("jobs", "id"), col(kTable, "job_id")).write(st);
  st.append(" AND ");
  eq(col("jobs", "status"), Expr::value(SqlValue::integer(1))).write(st);
  st.append(")))");
  return st;
}

}  // namespace tovrin::sql::execution_claims
