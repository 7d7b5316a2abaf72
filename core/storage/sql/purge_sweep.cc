// SPDX-License-Identifier: Apache-2.0
// The sweep loops and the batch bodies of the retention purges.

#include "core/storage/sql/purge_sweep.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/log.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/job_dependencies.h"
#include "core/storage/statements/job_errors.h"
#include "core/storage/statements/jobs.h"
#include "core/storage/statements/replay_history.h"
#include "core/storage/statements/task_logs.h"
#include "core/storage/statements/task_metrics.h"

namespace tovrin::sql::purge {

void warn_to_log(std::string_view target, std::string_view message) {
  TOVRIN_LOG_WARN(target, std::string(message));
}

std::string cap_warning(std::uint64_t total) {
  return "purge sweep stopped at the " + std::to_string(kBatchCap) +
         "-batch cap after " + std::to_string(total) +
         " rows; the backlog resumes next tick";
}

Result<std::uint64_t> sweep(const Batch& batch, const Warn& warn) {
  std::uint64_t total = 0;
  // Batches that delete 500, 500 and 120 rows return 1120 after the third. A backlog of exactly
  // 1000 takes a third batch that deletes nothing, because only a short batch shows the end.
  for (int done = 0; done < kBatchCap; ++done) {
    auto count = batch();
    // The total gathered so far is dropped with the error, although the earlier batches have
    // already committed.
    if (!count.ok()) return std::move(count).error();
    total += *count;
    if (*count < static_cast<std::uint64_t>(kBatchSize)) return total;
  }
  // Reached after 200 full batches, that is 100000 rows at 500 each. It is reached even if the
  // last of them happened to empty the backlog. The result is still a success, so only the warning
  // tells the cap from a finished sweep.
  warn(kLogTarget, cap_warning(total));
  return total;
}

Result<std::uint64_t> two_phase_sweep(const Batch* phase1, const Batch& phase2,
                                      const Warn& warn) {
  std::uint64_t first = 0;
  // Without a phase 1 its share of the sum stays 0. A phase 1 that stops at its cap does not keep
  // phase 2 from running; only an error does.
  if (phase1 != nullptr) {
    TOVRIN_ASSIGN_OR_RETURN(first, sweep(*phase1, warn));
  }
  std::uint64_t second = 0;
  TOVRIN_ASSIGN_OR_RETURN(second, sweep(phase2, warn));
  return first + second;
}

namespace {

// Reads column 0 of each row as text and keeps the order. It feeds the batch bodies as well as
// both queries of held_back.
Result<IdSet> select_ids(storage::sqlops::Session& run, const Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(auto rows, run.query(st));
  IdSet ids;
  ids.reserve(rows.size());
  for (const SqlRow& r : rows) {
    TOVRIN_ASSIGN_OR_RETURN(auto id, r.text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

// The ids of `chunk` that name an archived job other than Complete with a
// Pending dependent in `jobs`.
Result<std::set<std::string>> held_back(storage::sqlops::Session& run, const IdSet& chunk) {
  using detail::col;
  // First query: the jobs of the chunk that some Pending job waits for. An edge whose dependent
  // has no row in jobs gets a NULL status from the left join, which the status test drops.
  // DISTINCT names a job once however many dependents wait for it.
  Select waited{.columns = {col("job_dependencies", "depends_on_job_id")},
                .distinct = true,
                .table = "job_dependencies"};
  waited.join = LeftJoin{"jobs", eq(col("jobs", "id"),
                                    col("job_dependencies", "job_id"))};
  waited.where = Expr::both(
      Expr::in_set(col("job_dependencies", "depends_on_job_id"),
                   SqlValue::text_array(chunk)),
      eq(col("jobs", "status"), Expr::value(SqlValue::integer(0))));
  TOVRIN_ASSIGN_OR_RETURN(IdSet candidates,
                          select_ids(run, render(waited, run.dialect())));
  std::set<std::string> held;
  // Usually nothing waits, which saves the second query and keeps an empty list out of its IN
  // condition.
  if (candidates.empty()) return held;
  Select unfinished{.columns = {col("archived_jobs", "id")},
                    .table = "archived_jobs"};
  // Second query: of those candidates, the archived ones whose status is not Complete. If A is
  // Complete and B is not, and both have a Pending dependent, only B is held back.
  unfinished.where = Expr::both(
      Expr::in_set(col("archived_jobs", "id"),
                   SqlValue::text_array(std::move(candidates))),
      Expr::compare(col("archived_jobs", "status"), CompareOp::kNe,
                    Expr::value(SqlValue::integer(2))));
  TOVRIN_ASSIGN_OR_RETURN(IdSet ids,
                          select_ids(run, render(unfinished, run.dialect())));
  held.insert(ids.begin(), ids.end());
  return held;
}

Status run_all(storage::sqlops::Session& run, const Statement& st) {
  auto r = run.execute(st);
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

// `ids` in runs of at most kRelatedChunk.
std::vector<IdSet> chunked(const IdSet& ids) {
  std::vector<IdSet> chunks;
  // 500 ids make two chunks, of 450 and 50; an empty list makes none.
  for (std::size_t i = 0; i < ids.size(); i += kRelatedChunk) {
    const std::size_t end = std::min(ids.size(), i + kRelatedChunk);
    chunks.emplace_back(ids.begin() + i, ids.begin() + end);
  }
  return chunks;
}

// The rows that refer to purged jobs: their dependency edges and replay
// history, and with `with_history` their errors, logs and metrics.
Status delete_related(storage::sqlops::Session& run,
                      const std::vector<IdSet>& chunks, bool with_history) {
  // Opens no transaction of its own. The caller must be inside one, or a failure midway would
  // leave some chunks stripped of their related rows and others not.
  const Dialect d = run.dialect();
  for (const IdSet& chunk : chunks) {
    TOVRIN_TRY(run_all(run, job_dependencies::delete_touching_jobs(d, chunk)));
    TOVRIN_TRY(run_all(run, replay_history::delete_original_job_id_in(d, chunk)));
  }
  // Without history the errors, logs and metrics of the jobs stay in their tables, where the
  // sweeps of those tables reach them by their own cutoffs.
  if (with_history) {
    for (const IdSet& chunk : chunks) {
      TOVRIN_TRY(run_all(run, job_errors::delete_job_id_in(d, chunk)));
      TOVRIN_TRY(run_all(run, task_logs::delete_job_id_in(d, chunk)));
      TOVRIN_TRY(run_all(run, task_metrics::delete_job_id_in(d, chunk)));
    }
  }
  return ok_status();
}

}  // namespace

Result<std::uint64_t> delete_selected(
    storage::sqlops::Session& run, const Statement& select_ids_st,
    const std::function<Statement(Dialect, IdSet)>& make_delete) {
  // Selection and deletion use the same session, and so the same transaction of the caller.
  TOVRIN_ASSIGN_OR_RETURN(IdSet ids, select_ids(run, select_ids_st));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n,
                          run.execute(make_delete(run.dialect(), std::move(ids))));
  return static_cast<std::uint64_t>(n);
}

Result<std::uint64_t> delete_selected_archived(storage::sqlops::Session& run,
                                               const Statement& select_ids_st,
                                               bool with_history) {
  TOVRIN_ASSIGN_OR_RETURN(IdSet ids, select_ids(run, select_ids_st));
  return purge_job_related_rows(run, std::move(ids), with_history);
}

Result<std::uint64_t> purge_job_related_rows(storage::sqlops::Session& run, IdSet ids,
                                             bool with_history) {
  if (ids.empty()) return std::uint64_t{0};
  std::vector<IdSet> chunks = chunked(ids);
  std::set<std::string> held;
  // Every chunk is asked before anything is deleted, since the held ids must first be taken out of
  // the list.
  for (const IdSet& chunk : chunks) {
    TOVRIN_ASSIGN_OR_RETURN(auto h, held_back(run, chunk));
    held.merge(h);
  }
  if (!held.empty()) {
    IdSet kept_ids;
    // Moves the strings out of ids, which is replaced right after the loop, so the emptied strings
    // are never read.
    for (std::string& id : ids) {
      if (held.count(id) == 0) kept_ids.push_back(std::move(id));
    }
    ids = std::move(kept_ids);
    if (ids.empty()) return std::uint64_t{0};
    // The old chunks are copies that still name the held jobs. Left as they were, delete_related
    // would remove the edges that hold the dependents back. With 10 of 500 ids held, the new
    // chunks have 450 and 40.
    chunks = chunked(ids);
  }
  TOVRIN_TRY(delete_related(run, chunks, with_history));
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t n,
      run.execute(archived_jobs::delete_id_in(run.dialect(), std::move(ids))));
  // Counts the archived rows alone, not the related ones; this is the number that sweep compares
  // with kBatchSize.
  return static_cast<std::uint64_t>(n);
}

Result<std::uint64_t> delete_selected_complete_live(
    storage::sqlops::Session& run, const Statement& select_ids_st) {
  TOVRIN_ASSIGN_OR_RETURN(IdSet ids, select_ids(run, select_ids_st));
  // An empty selection ends the batch before any delete runs, and its 0 ends the sweep.
  if (ids.empty()) return std::uint64_t{0};
  // A Complete job holds back no dependent: nothing is kept.
  TOVRIN_TRY(delete_related(run, chunked(ids), /*with_history=*/true));
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t n,
      run.execute(jobs::delete_complete_id_in(run.dialect(), std::move(ids))));
  return static_cast<std::uint64_t>(n);
}

}  // namespace tovrin::sql::purge
