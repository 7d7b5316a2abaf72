// SPDX-License-Identifier: Apache-2.0
// The updates that move a job along its life after enqueue. Every SET list
// is fixed (absent times and errors are bound as NULL, never left out), so
// rendering cannot meet the empty-SET error. The guarded updates are
// compare-and-set: a caller that lost the race changes zero rows.

#include <cstdlib>
#include <utility>

#include "core/storage/sql_common/job_columns.h"
#include "core/storage/sql_common/job_conditions.h"
#include "core/storage/sql_common/job_statements.h"

namespace tovrin::sql::jobs {

namespace {

// Turns each change to a stored job into one rendered UPDATE, without running it. A public
// function picks the assignments and a condition on the id; the helpers bind the values, supply
// the shared reset to Pending, narrow the condition to a namespace and render the result for the
// dialect. Where the condition also names the expected status, the number of changed rows tells
// the caller whether the job was still in that state.
Assignment set(std::string_view column, SqlValue v) {
  return Assignment{column, Expr::value(std::move(v))};
}

Statement update(Dialect dialect, std::vector<Assignment> assignments,
                 Expr where) {
  Update u{.table = kTable, .set = std::move(assignments),
           .where = std::move(where)};
  auto st = render(u, dialect);
  // Every list here holds required assignments, so this cannot fail.
  if (!st.ok()) std::abort();
  return std::move(st).value();
}

// Without a namespace no condition is added, so the update reaches the job whatever its namespace
// is. This differs from the selects that test IS NULL in that case.
Expr with_namespace(Expr first, const std::optional<std::string>& ns) {
  Chain chain(std::move(first));
  if (ns) chain.add(namespace_eq(*ns));
  return *std::move(chain).take();
}

// status, scheduled_at, started_at, completed_at and error for a job that
// goes back to Pending.
std::vector<Assignment> back_to_pending(std::int64_t at) {
  // The old start time and error are overwritten with NULL, so a waiting job shows no trace of the
  // run it came from.
  return {set("status", SqlValue::integer(kPending)),
          set("scheduled_at", SqlValue::bigint(at)),
          set("started_at", SqlValue::null(SqlType::kBigInt)),
          set("completed_at", SqlValue::null(SqlType::kBigInt)),
          set("error", SqlValue::null(SqlType::kText))};
}

}  // namespace

// If two workers claim one job, the first update sets Running and changes one row; the second no
// longer finds Pending and changes none.
Statement update_status_started_at_by_id_status(Dialect dialect,
                                                std::string id,
                                                std::int64_t started_at) {
  return update(dialect,
                {set("status", SqlValue::integer(kRunning)),
                 set("started_at", SqlValue::bigint(started_at))},
                id_eq_and_status_eq(std::move(id), kPending));
}

// No status is tested, so this moves the time of a job in whatever state it is; the same holds for
// the variant with a payload.
Statement update_scheduled_at_by_id(Dialect dialect, std::string id,
                                    std::int64_t scheduled_at) {
  return update(dialect, {set("scheduled_at", SqlValue::bigint(scheduled_at))},
                id_eq(std::move(id)));
}

Statement update_scheduled_at_payload_by_id(Dialect dialect, std::string id,
                                            std::int64_t scheduled_at,
                                            Bytes payload) {
  return update(dialect,
                {set("scheduled_at", SqlValue::bigint(scheduled_at)),
                 set("payload", SqlValue::bytes(std::move(payload)))},
                id_eq(std::move(id)));
}

// Leaves `cancel_requested` as it was, so a cancel request made before the sleep is still set when
// the job wakes.
Statement update_status_scheduled_at_started_at_etc_by_id_status(
    Dialect dialect, std::string id, std::int64_t wake_at) {
  return update(dialect, back_to_pending(wake_at),
                id_eq_and_status_eq(std::move(id), kRunning));
}

Statement update_status_scheduled_at_started_at_etc_by_id_status_v2(
    Dialect dialect, std::string id, std::int64_t at) {
  std::vector<Assignment> a = back_to_pending(at);
  // Without this the next run would start with the old cancel request still set.
  a.push_back(set("cancel_requested", SqlValue::integer(0)));
  return update(dialect, std::move(a),
                id_eq_and_status_eq(std::move(id), kRunning));
}

Statement update_status_scheduled_at_started_at_etc(
    Dialect dialect, std::string id, std::int64_t at,
    const std::optional<std::string>& ns) {
  return update(dialect, back_to_pending(at),
                with_namespace(id_eq_and_status_eq(std::move(id), kRunning),
                               ns));
}

Statement update_status_scheduled_at_retry_count_etc(
    Dialect dialect, std::string id, std::int64_t at,
    const std::optional<std::string>& ns) {
  std::vector<Assignment> a = back_to_pending(at);
  // Index 2 puts the count between `scheduled_at` and `started_at`. The place affects only the
  // order of the SET list and its binds. The database adds to the stored count, so the caller
  // needs no current value.
  a.insert(a.begin() + 2, Assignment{"retry_count", retry_count_plus_bind(1)});
  return update(dialect, std::move(a),
                with_namespace(id_eq_and_status_eq(std::move(id), kRunning),
                               ns));
}

// A job that is still Pending is not matched, so zero changed rows does not mean that the id is
// unknown.
Statement update_cancel_requested(Dialect dialect, std::string id,
                                  const std::optional<std::string>& ns) {
  return update(dialect, {set("cancel_requested", SqlValue::integer(1))},
                with_namespace(id_eq_and_status_eq(std::move(id), kRunning),
                               ns));
}

Statement update_progress(Dialect dialect, std::string id,
                          std::int32_t progress,
                          const std::optional<std::string>& ns) {
  return update(dialect, {set("progress", SqlValue::integer(progress))},
                with_namespace(id_eq(std::move(id)), ns));
}

}  // namespace tovrin::sql::jobs
