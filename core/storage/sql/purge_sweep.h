// SPDX-License-Identifier: Apache-2.0
// Retention purge sweeps of the relational backends: a backend-neutral loop
// of bounded batches (at most 500 ids each, each its own transaction, at
// most 200 per sweep or phase), the batch bodies that select ids and delete
// them, and the related-rows step that removes what refers to purged
// archived jobs. The caller runs each batch in its own writing transaction
// on a session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::purge {

inline constexpr std::int64_t kBatchSize = 500;
inline constexpr int kBatchCap = 200;
inline constexpr std::size_t kRelatedChunk = 450;
inline constexpr std::string_view kLogTarget =
    "tovrin_core::storage::sql_common::purge";

// One batch: deletes at most kBatchSize rows in its own transaction and
// returns how many it deleted; a failed batch deleted nothing.
using Batch = std::function<Result<std::uint64_t>()>;
// Receives the cap warning (target, message).
using Warn = std::function<void(std::string_view, std::string_view)>;

// Logs the message at warn level under the target. Cannot fail.
void warn_to_log(std::string_view target, std::string_view message);
// "purge sweep stopped at the 200-batch cap after <total> rows; ...".
std::string cap_warning(std::uint64_t total);

// Runs batches until one deletes fewer than kBatchSize rows or kBatchCap
// batches have run (then warns). Returns the rows deleted, or the first
// batch error at once (earlier batches stay deleted).
Result<std::uint64_t> sweep(const Batch& batch,
                            const Warn& warn = warn_to_log);
// Phase 1 (only when given) then phase 2, each a sweep with its own cap;
// the sum of both, or the first error (phase 2 does not run after one).
Result<std::uint64_t> two_phase_sweep(const Batch* phase1, const Batch& phase2,
                                      const Warn& warn = warn_to_log);

// Batch body of the history tables: the ids selected by `select_ids`
// (column 0) go to `make_delete`, run also for an empty list; returns the
// rows it deleted.
Result<std::uint64_t> delete_selected(
    storage::sqlops::Session& run, const Statement& select_ids,
    const std::function<Statement(Dialect, IdSet)>& make_delete);
// Batch body of `archived_jobs`: the selected ids go to the related-rows
// step.
Result<std::uint64_t> delete_selected_archived(storage::sqlops::Session& run,
                                               const Statement& select_ids,
                                               bool with_history);

// Batch body of the Complete jobs a completion left in `jobs` (their move
// to the archive failed): the selected ids go with their related rows, the
// history too, as delete_selected_archived with history.
Result<std::uint64_t> delete_selected_complete_live(
    storage::sqlops::Session& run, const Statement& select_ids);

// Removes purged archived jobs with their dependency and replay rows (and
// with their errors, logs and metrics when `with_history`), in chunks of
// kRelatedChunk ids; returns the archived rows deleted. An archived job that
// did not complete and still has a Pending dependent is held back (not
// deleted, edges kept): dropping it would let the dependent run.
Result<std::uint64_t> purge_job_related_rows(storage::sqlops::Session& run, IdSet ids,
                                             bool with_history);

}  // namespace tovrin::sql::purge
