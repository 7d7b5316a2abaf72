// SPDX-License-Identifier: Apache-2.0
// Execution claims on both SQL engines and the fence that guards an
// attempt's writes.
//
// Claim / fence protocol
//   dequeue (Pending -> Running) --claim_execution--> claim row (owner, epoch)
//   outcome of the attempt --claim_fence, same transaction--> guarded write
//   orphan recovery --reclaim_execution--> claim row (new owner, new epoch)
//   archive / retry / requeue / durable sleep / give-back --> claim row
//                                                             deleted
// The fence passes while the job is Running at the attempt (its
// retry_count), in the namespace asked for, and the claim row names the
// owner and (when both sides carry one) the epoch. A missing claim row
// fails the fence of a caller that carries an epoch: its claim was taken
// away. Without an epoch it passes, and insert_missing writes the row.
// On PostgreSQL the fence locks the job row and the claim row FOR UPDATE
// (SQLite's writing transaction already excludes every other writer), so
// what it read still holds when the guarded write commits. The writes of
// an attempt's outcome lock NOWAIT (with a short patience, outcome_lock.h):
// a row held by another session fails that outcome alone instead of
// stalling every later one.
#include <unordered_set>

#include "core/clock.h"
#include "core/storage/sql/fence.h"
#include "core/storage/sql/outcome_lock.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/execution_claims.h"
#include "core/storage/statements/jobs.h"
#include "core/storage/storage_wait_bound.h"
#include "core/uuid7.h"
#include "core/util/test_stop_point.h"

namespace tovrin::storage::sqlops {

bool job_passes_fence(std::int64_t status, std::int32_t retry_count,
                      const std::optional<std::string>& job_ns,
                      const ClaimFence& fence,
                      const std::optional<std::string>& ns) {
  return status == 1 && retry_count == fence.attempt && (!ns || job_ns == ns);
}

bool claim_passes_fence(const std::optional<FenceClaim>& claim,
                        const ClaimFence& fence) {
  if (!claim) return !fence.epoch;
  if (claim->owner != fence.owner) return false;
  return !(claim->epoch && fence.epoch && *claim->epoch != *fence.epoch);
}

Status SqlBackend::write_outcome(Session& conn, const std::string& job_id,
                                 const std::optional<ClaimFence>& fence,
                                 const std::optional<std::string>& ns,
                                 const std::function<Status()>& body) {
  return retry_while_busy([&] {
    return with_transaction(conn, TxKind::kWrite, [&]() -> Status {
      if (fence) {
        TOVRIN_TRY(claim_fence(conn, job_id, *fence, ns, std::nullopt,
                               sql::RowLock::kForUpdateNoWait));
      }
      return body();
    });
  });
}

Result<std::optional<std::string>> SqlBackend::claim_fence(
    Session& conn, const std::string& job_id, const ClaimFence& fence,
    const std::optional<std::string>& ns,
    std::optional<std::int64_t> insert_missing_at, sql::RowLock lock) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> jobs,
      query(conn, sql::jobs::select_status_retry_namespace_by_id(
                      conn.dialect(), job_id, lock)));
  if (jobs.empty()) return CoreError::claim_lost(job_id);
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t status, jobs[0].bigint(0));
  TOVRIN_ASSIGN_OR_RETURN(std::int32_t retry_count, jobs[0].integer(1));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> job_ns,
                          jobs[0].opt_text(2));
  if (!job_passes_fence(status, retry_count, job_ns, fence, ns)) {
    return CoreError::claim_lost(job_id);
  }
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> claims,
      query(conn, sql::execution_claims::select_worker_epoch_by_job_id(
                      conn.dialect(), job_id, lock)));
  std::optional<FenceClaim> claim;
  if (!claims.empty()) {
    claim.emplace();
    TOVRIN_ASSIGN_OR_RETURN(claim->owner, claims[0].text(0));
    TOVRIN_ASSIGN_OR_RETURN(claim->epoch, claims[0].opt_bigint(1));
  }
  if (!claim_passes_fence(claim, fence)) return CoreError::claim_lost(job_id);
  if (!claim && insert_missing_at) {
    TOVRIN_TRY(execute(conn, sql::execution_claims::insert_fence_claim(
                                 conn.dialect(), job_id, fence.owner, *insert_missing_at,
                                 fence.epoch)));
  }
  return job_ns;
}

Result<std::optional<std::int64_t>> SqlBackend::claim_execution(
    const std::string& job_id, const std::string& owner) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  const std::int64_t epoch = random_epoch();
  Result<std::int64_t> inserted =
      execute(*lease, sql::execution_claims::insert_claim(dialect(), job_id,
                                                          owner, now(), epoch));
  if (!inserted.ok()) {
    if (is_unique_violation(inserted.error())) return std::optional<std::int64_t>();
    return std::move(inserted).error();
  }
  // PostgreSQL's insert skips a claimed job (ON CONFLICT DO NOTHING) and
  // inserts nothing; SQLite refuses it. Either way the job is not ours.
  if (*inserted == 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(epoch);
}

Result<std::vector<std::optional<std::int64_t>>> SqlBackend::insert_claims(
    Session& conn, const std::vector<std::string>& job_ids,
    const std::string& owner, std::int64_t claimed_at) {
  using Answers = std::vector<std::optional<std::int64_t>>;
  // One draw for the whole batch rather than a system call per claim;
  // each epoch is shifted as random_epoch shifts it.
  std::vector<std::uint64_t> draws(job_ids.size());
  secure_random(draws.data(), draws.size() * sizeof(std::uint64_t));
  Answers answers;
  answers.reserve(job_ids.size());
  // Multi-row inserts whose conflicts insert nothing, instead of a
  // statement per job: the rows they return are the claims they wrote.
  std::vector<std::int64_t> epochs(job_ids.size());
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    epochs[i] = static_cast<std::int64_t>(draws[i] >> 1);
  }
  std::unordered_set<std::string> inserted;
  inserted.reserve(job_ids.size());
  for (const sql::Statement& st : sql::execution_claims::insert_batch(
           conn.dialect(), job_ids, owner, claimed_at, epochs)) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
    for (const sql::SqlRow& row : rows) {
      TOVRIN_ASSIGN_OR_RETURN(std::string id, row.text(0));
      inserted.insert(std::move(id));
    }
  }
  // A job named twice is claimed by its first mention only.
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    answers.emplace_back(inserted.erase(job_ids[i]) > 0
                             ? std::optional<std::int64_t>(epochs[i])
                             : std::nullopt);
  }
  return answers;
}

Result<std::vector<std::optional<std::int64_t>>>
SqlBackend::claim_executions(const std::vector<std::string>& job_ids,
                                const std::string& owner) const {
  using Answers = std::vector<std::optional<std::int64_t>>;
  if (job_ids.empty()) return Answers();
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<Answers> {
    return insert_claims(conn, job_ids, owner, now);
  });
}

Result<std::optional<std::int64_t>> SqlBackend::reclaim_execution(
    const std::string& job_id, const std::string& from_owner,
    const std::string& to_owner) const {
  const std::int64_t epoch = random_epoch();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease,
              sql::execution_claims::
                  update_worker_id_claimed_at_epoch_by_job_id_worker_id(
                      dialect(), job_id, from_owner, to_owner, now(), epoch)));
  if (changed == 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(epoch);
}

Status SqlBackend::clear_execution_claim(
    const std::string& job_id, const std::optional<std::string>& ns) const {
  if (ns) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(job_id, ns));
    if (!job) return ok_status();
  }
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease,
                     sql::execution_claims::delete_by_job_id(dialect(), job_id)));
  return ok_status();
}

Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>>
SqlBackend::claims_written_between(const std::string& owner,
                                   std::int64_t from_ms,
                                   std::int64_t to_ms) const {
  using Claims =
      std::vector<std::pair<std::string, std::optional<std::int64_t>>>;
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease,
            sql::execution_claims::select_job_epoch_by_worker_claimed_within(
                dialect(), owner, from_ms, to_ms)));
  Claims out;
  out.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(std::string job_id, row.text(0));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> epoch,
                            row.opt_bigint(1));
    out.emplace_back(std::move(job_id), epoch);
  }
  return out;
}

Result<std::uint64_t> SqlBackend::purge_execution_claims(
    std::int64_t cutoff) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t deleted,
      execute(*lease,
              sql::execution_claims::delete_claimed_at_before(dialect(), cutoff)));
  return static_cast<std::uint64_t>(deleted);
}

Result<std::optional<Bytes>> SqlBackend::read_payload(
    const std::string& job_id, const std::optional<std::string>& ns,
    const ClaimFence& fence) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  // One statement outside any transaction: its own snapshot on both
  // engines, and no transaction left open while a slow reader takes the
  // reply, which PostgreSQL's idle-transaction bound would cut as a frozen
  // worker's. The fence is the one claim_fence applies, on the row the
  // same statement read; a superseded attempt's read (rare) costs the
  // transfer of a payload it then drops. Its answer is waited for within
  // the read's bound, counted from when the connection is in hand.
  Result<std::vector<sql::SqlRow>> read = [&] {
    const std::chrono::milliseconds bound = payload_read_bound();
    const ReplyPatience patience(bound);
    Result<std::vector<sql::SqlRow>> rows = query(
        conn, sql::jobs::select_fence_payload_by_id(conn.dialect(), job_id));
    if (rows.ok() || !patience.ran_out()) return rows;
    return Result<std::vector<sql::SqlRow>>(CoreError::storage(
        "no reply from the server within " + std::to_string(bound.count()) +
            " ms",
        StorageCause::kNoReply));
  }();
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, std::move(read));
  stop_point("a-large-payload-taken");
  if (rows.empty()) return std::optional<Bytes>();
  const sql::SqlRow& row = rows[0];
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t status, row.bigint(0));
  TOVRIN_ASSIGN_OR_RETURN(std::int32_t retry_count, row.integer(1));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> job_ns, row.opt_text(2));
  if (!job_passes_fence(status, retry_count, job_ns, fence, ns)) {
    return std::optional<Bytes>();
  }
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> owner, row.opt_text(3));
  std::optional<FenceClaim> claim;
  if (owner) {
    claim.emplace();
    claim->owner = std::move(*owner);
    TOVRIN_ASSIGN_OR_RETURN(claim->epoch, row.opt_bigint(4));
  }
  if (!claim_passes_fence(claim, fence)) return std::optional<Bytes>();
  std::vector<sql::SqlValue> cells = std::move(rows[0]).release();
  if (cells.size() < 6 || cells[5].is_null() ||
      cells[5].type() != sql::SqlType::kBytes) {
    return CoreError::storage("job " + job_id + " has no payload");
  }
  return std::optional<Bytes>(std::move(cells[5]).take_bytes());
}

Result<bool> SqlBackend::verify_execution_claim(
    const std::string& job_id, const std::string& owner, std::int32_t attempt,
    std::optional<std::int64_t> epoch,
    const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Result<std::optional<std::string>> passed = claim_fence(
      *lease, job_id, ClaimFence{owner, attempt, epoch}, ns, std::nullopt);
  if (passed.ok()) return false;
  if (passed.error().is_claim_lost()) return true;
  return std::move(passed).error();
}

}  // namespace tovrin::storage::sqlops
