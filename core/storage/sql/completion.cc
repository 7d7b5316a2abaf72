// SPDX-License-Identifier: Apache-2.0
// Completion, retry and rescheduling on both SQL engines, and
// archive_job_row: the one place where a finished job leaves `jobs` (with
// its steps and its claim) for `archived_jobs`. Writes that end an attempt
// change a job only while it is Running; with a claim fence they also check
// the claim in the same transaction, so a superseded attempt's late outcome
// changes nothing.
#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/storage/job_lifecycle.h"
#include "core/storage/sql/fence.h"
#include "core/storage/sql/job_helpers.h"
#include "core/storage/sql/outcome_lock.h"
#include "core/storage/sql/padded_ids.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/execution_claims.h"
#include "core/storage/statements/job_errors.h"
#include "core/storage/statements/job_steps.h"
#include "core/storage/statements/jobs.h"
#include "core/storage/statements/task_metrics.h"
#include "core/storage/storage_wait_bound.h"
#include "core/uuid7.h"

namespace tovrin::storage::sqlops {

namespace {

// The running row in the namespace, fenced when a fence is given; the
// caller holds the transaction.
Result<Job> running_job(Session& conn, const std::string& id,
                        const std::optional<std::string>& ns,
                        const std::optional<ClaimFence>& fence) {
  if (fence) {
    TOVRIN_TRY(SqlBackend::claim_fence(conn, id, *fence, ns, std::nullopt,
                                       sql::RowLock::kForUpdateNoWait));
  }
  TOVRIN_ASSIGN_OR_RETURN(
      std::optional<Job> job,
      query_bounded_job(
          conn, sql::jobs::select_running_by_id(conn.dialect(), id, ns)));
  if (!job) return CoreError::job_not_found(id);
  return std::move(*job);
}

Status complete_one(Session& conn, const std::string& id,
                    const std::optional<Bytes>& result, std::int64_t now,
                    const std::optional<std::string>& ns,
                    const std::optional<ClaimFence>& fence) {
  TOVRIN_ASSIGN_OR_RETURN(Job job, running_job(conn, id, ns, fence));
  set_status(job, JobStatus::kComplete);
  job.completed_at = now;
  job.result = result;
  return SqlBackend::archive_job_row(conn, job);
}

// Jobs a warning about failed archive moves names; the rest are counted.
constexpr std::size_t kJobsNamed = 10;

// Jobs per multi-row copy (four bound values a job at most: well under
// every engine's limit).
constexpr std::size_t kRowsPerInsert = 256;

// Jobs per set-based round of a batch completion (well inside SQLite's
// bound-variable limit).
constexpr std::size_t kCompleteChunk = 500;

// What a batch completion checks of a live job before archiving it.
struct LiveState {
  std::int64_t status = 0;
  std::int32_t retry_count = 0;
  std::optional<std::string> namespace_;
  std::int64_t payload_length = 0;
};

// Whether a job's payload is too large to copy into the archive inside a
// completion: such a job is completed where it stands, and moved after.
// Only where an update leaves the payload where it is (PostgreSQL keeps
// the unchanged large value out of line): SQLite writes the whole row
// again on any update, so there the copy, one write of the payload, is
// cheaper than the update and the copy after it, two.
bool completes_in_place(const LiveState& job, sql::Dialect dialect) {
  return dialect == sql::Dialect::kPostgres &&
         job.payload_length > static_cast<std::int64_t>(kPayloadClaimBytes);
}

// One round of a batch completion, jobs[first, last), with its statements
// built before the transaction: SQLite's one writer is then held only to
// run them. The writes assume every job passes its checks, the only case
// in which they run (any failed check fails the whole batch).
struct Round {
  std::size_t first = 0;
  std::size_t last = 0;
  std::int64_t now = 0;
  std::vector<sql::Statement> reads;  // the jobs' states, then their claims
  std::size_t job_reads = 0;
  std::vector<sql::Statement> writes;
};

// The writes that finish `done` (none empty): with `in_place`, each job is
// marked Complete where it stands (its payload too large to copy now);
// else its row is copied into the archive inside the engine and deleted.
// Either way its metric is written and its steps and claim deleted.
std::vector<sql::Statement> finishing_writes(
    sql::Dialect dialect, std::span<const CompletedJob* const> done,
    std::int64_t now, bool in_place) {
  std::vector<sql::Statement> writes;
  std::vector<std::string> ids;
  std::vector<std::string> metric_ids;
  ids.reserve(done.size());
  metric_ids.reserve(done.size());
  for (const CompletedJob* job : done) {
    ids.push_back(job->job_id);
    metric_ids.push_back(new_uuid_v7());
  }
  const std::vector<std::string> listed = padded_ids(ids, dialect);
  // The finished rows are copied (archive, metric) before they are
  // deleted, kRowsPerInsert jobs a statement, the last ones in power-of-two
  // runs so that the texts repeat and stay prepared.
  std::span<const CompletedJob* const> rest(done);
  std::span<const std::string> rest_ids(metric_ids);
  while (!rest.empty()) {
    const std::size_t n =
        sql::detail::multi_row_run(rest.size(), kRowsPerInsert);
    if (!in_place) {
      writes.push_back(sql::archived_jobs::insert_complete_from_jobs(
          dialect, rest.first(n), now));
    }
    writes.push_back(sql::task_metrics::insert_successes_from_jobs(
        dialect, rest.first(n), rest_ids.first(n), now));
    rest = rest.subspan(n);
    rest_ids = rest_ids.subspan(n);
  }
  if (in_place) {
    for (const CompletedJob* job : done) {
      writes.push_back(sql::jobs::complete_running_in_place(
          dialect, job->job_id, job->result, now));
    }
  } else {
    // What archive_job_row deletes per job, once for the round.
    writes.push_back(sql::jobs::delete_id_in(dialect, listed));
  }
  writes.push_back(sql::job_steps::delete_job_id_in(dialect, listed));
  writes.push_back(sql::execution_claims::delete_job_id_in(dialect, listed));
  return writes;
}

Result<Round> prepare_round(sql::Dialect dialect,
                            const std::vector<CompletedJob>& jobs,
                            std::size_t first, std::size_t last,
                            std::int64_t now) {
  Round round{.first = first, .last = last, .now = now};
  std::vector<std::string> ids;
  ids.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) ids.push_back(jobs[i].job_id);
  const std::vector<std::string> listed = padded_ids(ids, dialect);
  TOVRIN_ASSIGN_OR_RETURN(
      round.reads,
      sql::jobs::select_id_status_retry_namespace_by_ids(dialect, listed));
  round.job_reads = round.reads.size();
  round.reads.push_back(
      sql::execution_claims::select_worker_epoch_by_job_id_in(dialect,
                                                              listed));
  for (sql::Statement& st : round.reads) keep_prepared(st, listed.size());

  std::vector<const CompletedJob*> done;
  done.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) done.push_back(&jobs[i]);
  round.writes = finishing_writes(dialect, done, now, false);
  for (std::size_t i = round.writes.size() - 3; i < round.writes.size(); ++i) {
    keep_prepared(round.writes[i], listed.size());
  }
  return round;
}

// The live states and claims of a round's jobs, read in one go (one round
// trip on a server): `reads` holds `job_reads` reads of job rows (id,
// status, retry count, namespace), then one of their claims (job id,
// owner, epoch).
struct LiveRows {
  std::unordered_map<std::string, LiveState> live;
  std::unordered_map<std::string, FenceClaim> claims;
};

Result<LiveRows> read_live_rows(Session& conn,
                                const std::vector<sql::Statement>& reads,
                                std::size_t job_reads, std::size_t jobs) {
  std::vector<const sql::Statement*> read_list;
  for (const sql::Statement& st : reads) read_list.push_back(&st);
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::vector<sql::SqlRow>> answers,
                          conn.query_all(read_list));
  LiveRows rows;
  rows.live.reserve(jobs);
  for (std::size_t r = 0; r < job_reads; ++r) {
    for (const sql::SqlRow& row : answers[r]) {
      TOVRIN_ASSIGN_OR_RETURN(std::string id, row.text(0));
      LiveState state;
      TOVRIN_ASSIGN_OR_RETURN(state.status, row.bigint(1));
      TOVRIN_ASSIGN_OR_RETURN(state.retry_count, row.integer(2));
      TOVRIN_ASSIGN_OR_RETURN(state.namespace_, row.opt_text(3));
      if (row.size() > 4) {
        TOVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> length,
                                row.opt_bigint(4));
        state.payload_length = length.value_or(0);
      }
      rows.live.emplace(std::move(id), std::move(state));
    }
  }
  for (const sql::SqlRow& row : answers.back()) {
    TOVRIN_ASSIGN_OR_RETURN(std::string job_id, row.text(0));
    FenceClaim claim;
    TOVRIN_ASSIGN_OR_RETURN(claim.owner, row.text(1));
    TOVRIN_ASSIGN_OR_RETURN(claim.epoch, row.opt_bigint(2));
    rows.claims.emplace(std::move(job_id), std::move(claim));
  }
  return rows;
}

// Runs `round` as complete_job would run its jobs one by one, with the same
// checks in the same order and the same first error, but reading the jobs'
// states and claims and writing the finished rows once per round rather
// than once per job. The copies are made from the live rows inside the
// engine, which the checks' reads keep as they were (SQLite's write lock,
// PostgreSQL's row locks). A job named twice is gone the second time. A
// job whose payload is too large to copy now is completed where it stands
// and its id added to `in_place`, for the caller to archive once committed.
Status run_round(Session& conn, const Round& round,
                 const std::vector<CompletedJob>& jobs,
                 const std::optional<std::string>& ns,
                 std::vector<std::string>& in_place) {
  // The jobs and their claims in one go (one round trip on a server).
  TOVRIN_ASSIGN_OR_RETURN(
      LiveRows rows,
      read_live_rows(conn, round.reads, round.job_reads,
                     round.last - round.first));
  std::unordered_map<std::string, LiveState>& live = rows.live;
  std::unordered_map<std::string, FenceClaim>& claims = rows.claims;

  // Every check of the round comes first, in job order, then the writes:
  // the first error is the same, and nothing is written when one is found
  // (the transaction is rolled back anyway).
  constexpr auto kRunning = static_cast<std::int64_t>(JobStatus::kRunning);
  std::vector<const CompletedJob*> large;
  for (std::size_t i = round.first; i < round.last; ++i) {
    const CompletedJob& done = jobs[i];
    auto found = live.find(done.job_id);
    const LiveState* job = found == live.end() ? nullptr : &found->second;
    if (done.fence) {
      std::optional<FenceClaim> claim;
      if (auto c = claims.find(done.job_id); c != claims.end()) {
        claim = c->second;
      }
      if (job == nullptr ||
          !job_passes_fence(job->status, job->retry_count, job->namespace_,
                            *done.fence, ns) ||
          !claim_passes_fence(claim, *done.fence)) {
        return CoreError::claim_lost(done.job_id);
      }
    }
    if (job == nullptr || job->status != kRunning ||
        (ns && job->namespace_ != ns)) {
      return CoreError::job_not_found(done.job_id);
    }
    if (completes_in_place(*job, conn.dialect())) large.push_back(&done);
    live.erase(found);  // archived: a second mention finds no live job
  }
  std::vector<sql::Statement> rewritten;
  const std::vector<sql::Statement>* writes = &round.writes;
  if (!large.empty()) {
    // Rare: the writes prepared for the round are made again, the large
    // jobs apart.
    std::vector<const CompletedJob*> small;
    for (std::size_t i = round.first; i < round.last; ++i) {
      if (std::find(large.begin(), large.end(), &jobs[i]) == large.end()) {
        small.push_back(&jobs[i]);
      }
    }
    if (!small.empty()) {
      rewritten = finishing_writes(conn.dialect(), small, round.now, false);
    }
    std::vector<sql::Statement> more =
        finishing_writes(conn.dialect(), large, round.now, true);
    rewritten.insert(rewritten.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
    writes = &rewritten;
  }
  // Every write of the round in one go (one round trip on a server).
  std::vector<const sql::Statement*> write_list;
  for (const sql::Statement& st : *writes) write_list.push_back(&st);
  TOVRIN_TRY(conn.execute_all(write_list));
  for (const CompletedJob* job : large) in_place.push_back(job->job_id);
  return ok_status();
}

// One round of a batched give-back, jobs[first, last): the jobs' states and
// claims read (rows locked, as the fence of one job locks them) in one go,
// then, for each job that passes its fence, the move back to Pending, and
// the claims of those jobs deleted at once (one round trip each on a
// server). A job named twice goes back once. Marks in `given` the jobs
// that went back.
Status give_back_round(Session& conn, const std::vector<sql::Statement>& reads,
                       const std::vector<GiveBackJob>& jobs, std::size_t first,
                       std::size_t last, const std::optional<std::string>& ns,
                       std::vector<bool>& given) {
  TOVRIN_ASSIGN_OR_RETURN(
      LiveRows rows,
      read_live_rows(conn, reads, reads.size() - 1, last - first));
  std::unordered_map<std::string, LiveState>& live = rows.live;
  std::unordered_map<std::string, FenceClaim>& claims = rows.claims;
  const sql::Dialect dialect = conn.dialect();
  std::vector<sql::Statement> writes;
  std::vector<std::string> back;
  for (std::size_t i = first; i < last; ++i) {
    const GiveBackJob& job = jobs[i];
    auto found = live.find(job.job_id);
    if (found == live.end()) continue;
    std::optional<FenceClaim> claim;
    if (auto c = claims.find(job.job_id); c != claims.end()) claim = c->second;
    if (!job_passes_fence(found->second.status, found->second.retry_count,
                          found->second.namespace_, job.fence, ns) ||
        !claim_passes_fence(claim, job.fence)) {
      continue;
    }
    live.erase(found);
    writes.push_back(
        sql::jobs::reschedule_running(dialect, job.job_id, job.due_at, ns));
    back.push_back(job.job_id);
    given[i] = true;
  }
  if (back.empty()) return ok_status();
  writes.push_back(sql::execution_claims::delete_job_id_in(
      dialect, padded_ids(std::move(back), dialect)));
  std::vector<const sql::Statement*> write_list;
  for (const sql::Statement& st : writes) write_list.push_back(&st);
  return conn.execute_all(write_list);
}

}  // namespace

Status SqlBackend::archive_job_row(Session& conn, const Job& job) {
  // A payload left in the engine is copied there, never through here.
  TOVRIN_TRY(execute(conn, job.payload_in_store
                               ? sql::archived_jobs::insert_keeping_payload(
                                     conn.dialect(), job)
                               : sql::archived_jobs::insert(conn.dialect(), job)));
  TOVRIN_TRY(execute(conn, sql::jobs::delete_by_id(conn.dialect(), job.id)));
  TOVRIN_TRY(
      execute(conn, sql::job_steps::delete_by_job_id(conn.dialect(), job.id)));
  TOVRIN_TRY(execute(
      conn, sql::execution_claims::delete_by_job_id(conn.dialect(), job.id)));
  return ok_status();
}

Status SqlBackend::complete_job(const std::string& id,
                                std::optional<Bytes> result,
                                const std::optional<std::string>& ns,
                                const std::optional<ClaimFence>& fence) const {
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, write_session());
  Session& conn = *lease;
  return retry_while_busy([&] {
    return with_transaction(conn, TxKind::kWrite, [&]() -> Status {
      return complete_one(conn, id, result, now, ns, fence);
    });
  });
}

Status SqlBackend::complete_batch(const std::vector<CompletedJob>& jobs,
                                  const std::optional<std::string>& ns) const {
  if (jobs.empty()) return ok_status();
  const std::int64_t now = this->now();
  std::vector<Round> rounds;
  for (std::size_t first = 0; first < jobs.size(); first += kCompleteChunk) {
    const std::size_t last = std::min(jobs.size(), first + kCompleteChunk);
    TOVRIN_ASSIGN_OR_RETURN(Round round,
                            prepare_round(dialect(), jobs, first, last, now));
    rounds.push_back(std::move(round));
  }
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, write_session());
  Session& conn = *lease;
  std::vector<std::string> in_place;
  TOVRIN_TRY(retry_while_busy([&] {
    in_place.clear();
    return with_transaction(conn, TxKind::kWrite, [&]() -> Status {
      for (const Round& round : rounds) {
        TOVRIN_TRY(run_round(conn, round, jobs, ns, in_place));
      }
      return ok_status();
    });
  }));
  archive_in_place(conn, in_place);
  return ok_status();
}

void SqlBackend::archive_in_place(Session& conn,
                                  const std::vector<std::string>& ids) const {
  // The outcomes are stored: a job left Complete in `jobs` reads, lists
  // and purges as complete everywhere until it is moved. A stopping worker
  // leaves the copy (seconds for a large payload) to the next open.
  if (ids.empty()) return;
  if (storage_wait_bound().has_value()) {
    archive_owed_.store(true, std::memory_order_release);
    return;
  }
  std::vector<std::string> failed;
  std::optional<CoreError> cause;
  for (const std::string& id : ids) {
    Result<bool> moved = move_to_archive(conn, id);
    if (moved.ok()) continue;
    failed.push_back(id);
    if (!cause) cause = std::move(moved).error();
  }
  if (failed.empty()) return;
  archive_owed_.store(true, std::memory_order_release);
  std::string named;
  for (std::size_t i = 0; i < failed.size() && i < kJobsNamed; ++i) {
    named += (i == 0 ? "" : ", ") + failed[i];
  }
  if (failed.size() > kJobsNamed) {
    named += " and " + std::to_string(failed.size() - kJobsNamed) + " more";
  }
  TOVRIN_LOG_WARN(kArchiveMoveTarget,
                  "completed job(s) " + named +
                      " could not be moved to the archive: " +
                      cause->message() +
                      "; they read as complete, and a worker's maintenance "
                      "(or the next open) moves them");
}

Status SqlBackend::retry_job(const std::string& id, std::int64_t due_at,
                             const std::optional<std::string>& ns,
                             const std::optional<ClaimFence>& fence) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return write_outcome(conn, id, fence, ns, [&]() -> Status {
    TOVRIN_ASSIGN_OR_RETURN(
        std::int64_t changed,
        execute(conn,
                sql::jobs::retry_running(conn.dialect(), id, due_at, ns)));
    if (changed == 0) return CoreError::job_not_found(id);
    TOVRIN_TRY(execute(
        conn, sql::execution_claims::delete_by_job_id(conn.dialect(), id)));
    return ok_status();
  });
}

Status SqlBackend::reschedule_job(const std::string& id, std::int64_t due_at,
                                  const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t changed,
                          execute(*lease, sql::jobs::reschedule_running(
                                              dialect(), id, due_at, ns)));
  if (changed == 0) return CoreError::job_not_found(id);
  return ok_status();
}

Result<std::vector<bool>> SqlBackend::give_back_jobs(
    const std::vector<GiveBackJob>& jobs,
    const std::optional<std::string>& ns) const {
  if (jobs.empty()) return std::vector<bool>();
  const sql::Dialect dialect = this->dialect();
  // The reads of each round, built before the transaction: SQLite's one
  // writer is then held only to run them.
  struct Round {
    std::size_t first = 0;
    std::size_t last = 0;
    std::vector<sql::Statement> reads;  // the jobs' states, then claims
  };
  std::vector<Round> rounds;
  for (std::size_t first = 0; first < jobs.size(); first += kGiveBackChunk) {
    Round round{.first = first,
                .last = std::min(jobs.size(), first + kGiveBackChunk)};
    std::vector<std::string> ids;
    ids.reserve(round.last - first);
    for (std::size_t i = first; i < round.last; ++i) {
      ids.push_back(jobs[i].job_id);
    }
    const std::vector<std::string> listed = padded_ids(ids, dialect);
    TOVRIN_ASSIGN_OR_RETURN(
        round.reads,
        sql::jobs::select_id_status_retry_namespace_by_ids(dialect, listed));
    round.reads.push_back(
        sql::execution_claims::select_worker_epoch_by_job_id_in(dialect,
                                                                listed));
    for (sql::Statement& st : round.reads) keep_prepared(st, listed.size());
    rounds.push_back(std::move(round));
  }
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return retry_while_busy([&] {
    return with_transaction(
        conn, TxKind::kWrite, [&]() -> Result<std::vector<bool>> {
          std::vector<bool> given(jobs.size(), false);
          for (const Round& round : rounds) {
            TOVRIN_TRY(give_back_round(conn, round.reads, jobs, round.first,
                                       round.last, ns, given));
          }
          return given;
        });
  });
}

Result<bool> SqlBackend::requeue_job(const std::string& id,
                                     std::int64_t now) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<bool> {
    TOVRIN_ASSIGN_OR_RETURN(
        std::int64_t changed,
        execute(conn, sql::jobs::requeue_running(conn.dialect(), id, now)));
    if (changed == 0) return false;
    TOVRIN_TRY(execute(
        conn, sql::execution_claims::delete_by_job_id(conn.dialect(), id)));
    return true;
  });
}

Status SqlBackend::record_error(const std::string& id, std::int32_t attempt,
                                const std::string& error,
                                const std::optional<std::string>& ns) const {
  if (ns) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(id, ns));
    if (!job) return ok_status();
  }
  JobError row{new_uuid_v7(), id, attempt, error, now()};
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease, sql::job_errors::insert(dialect(), row)));
  return ok_status();
}

Status SqlBackend::update_progress(const std::string& id,
                                   std::uint32_t progress,
                                   const std::optional<std::string>& ns) const {
  if (progress > 100)
    return CoreError::plain("progress must be between 0 and 100");
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease,
              sql::jobs::update_progress(
                  dialect(), id, static_cast<std::int32_t>(progress), ns)));
  if (changed == 0) return CoreError::job_not_found(id);
  return ok_status();
}

}  // namespace tovrin::storage::sqlops
