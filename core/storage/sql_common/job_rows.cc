// SPDX-License-Identifier: Apache-2.0
// Positional readers of job rows.

#include "core/storage/sql_common/job_rows.h"

namespace tovrin::sql::jobs {

// Turns result rows into job structs by column position, so the indexes here and the select lists
// must change together. The row functions check the width first, let a shared reader fill the
// leading columns, then read the two trailing ones themselves; the vector functions repeat that
// for each row. The macro returns from the enclosing function at the first column that fails,
// which is why it is used only in functions returning a Status or Result.
#define TOVRIN_READ(field, getter, index) \
  TOVRIN_ASSIGN_OR_RETURN(field, row.getter(index))

namespace {

// The match is exact, so a row that is too wide fails as well as one that is too short.
Status size_is(const SqlRow& row, std::size_t want, const char* what) {
  if (row.size() == want) return ok_status();
  return CoreError::storage(std::string(what) + " has " +
                            std::to_string(want) + " columns, got " +
                            std::to_string(row.size()));
}

}  // namespace

// Does not check the width itself; the caller must do so. On failure `j` is left partly filled,
// with its status and cancel flag not yet set.
Status read_job_columns(const SqlRow& row, Job& j) {
  std::int64_t status = 0;
  std::int64_t cancel = 0;
  TOVRIN_READ(j.id, text, 0);
  TOVRIN_READ(j.queue, text, 1);
  TOVRIN_READ(j.task_name, text, 2);
  TOVRIN_READ(j.payload, bytes, 3);
  TOVRIN_READ(status, bigint, 4);
  TOVRIN_READ(j.priority, integer, 5);
  TOVRIN_READ(j.created_at, bigint, 6);
  TOVRIN_READ(j.scheduled_at, bigint, 7);
  TOVRIN_READ(j.started_at, opt_bigint, 8);
  TOVRIN_READ(j.completed_at, opt_bigint, 9);
  TOVRIN_READ(j.retry_count, integer, 10);
  TOVRIN_READ(j.max_retries, integer, 11);
  TOVRIN_READ(j.result, opt_bytes, 12);
  TOVRIN_READ(j.error, opt_text, 13);
  TOVRIN_READ(j.timeout_ms, bigint, 14);
  TOVRIN_READ(j.unique_key, opt_text, 15);
  TOVRIN_READ(j.progress, opt_integer, 16);
  TOVRIN_READ(j.metadata, opt_text, 17);
  TOVRIN_READ(j.notes, opt_text, 18);
  TOVRIN_READ(cancel, bigint, 19);
  TOVRIN_READ(j.expires_at, opt_bigint, 20);
  TOVRIN_READ(j.result_ttl_ms, opt_bigint, 21);
  TOVRIN_READ(j.namespace_, opt_text, 22);
  j.status = status_from_code(status);
  j.cancel_requested = cancel != 0;
  return ok_status();
}

// The summary has no payload or result, so positions fall behind those of a full row by one after
// `task_name` and by two after `max_retries`: status is 3 instead of 4, error 11 instead of 13.
// Status and the cancel flag keep their stored numbers.
Status read_summary_columns(const SqlRow& row, JobSummaryRow& s) {
  TOVRIN_READ(s.id, text, 0);
  TOVRIN_READ(s.queue, text, 1);
  TOVRIN_READ(s.task_name, text, 2);
  TOVRIN_READ(s.status, bigint, 3);
  TOVRIN_READ(s.priority, integer, 4);
  TOVRIN_READ(s.created_at, bigint, 5);
  TOVRIN_READ(s.scheduled_at, bigint, 6);
  TOVRIN_READ(s.started_at, opt_bigint, 7);
  TOVRIN_READ(s.completed_at, opt_bigint, 8);
  TOVRIN_READ(s.retry_count, integer, 9);
  TOVRIN_READ(s.max_retries, integer, 10);
  TOVRIN_READ(s.error, opt_text, 11);
  TOVRIN_READ(s.timeout_ms, bigint, 12);
  TOVRIN_READ(s.unique_key, opt_text, 13);
  TOVRIN_READ(s.progress, opt_integer, 14);
  TOVRIN_READ(s.metadata, opt_text, 15);
  TOVRIN_READ(s.notes, opt_text, 16);
  TOVRIN_READ(s.cancel_requested, bigint, 17);
  TOVRIN_READ(s.expires_at, opt_bigint, 18);
  TOVRIN_READ(s.result_ttl_ms, opt_bigint, 19);
  TOVRIN_READ(s.namespace_, opt_text, 20);
  return ok_status();
}

Result<Job> job_from_row(const SqlRow& row) {
  TOVRIN_TRY(size_is(row, 25, "a job row"));
  Job j;
  TOVRIN_TRY(read_job_columns(row, j));
  TOVRIN_READ(j.has_deps, boolean, 23);
  TOVRIN_READ(j.debounce_key, opt_text, 24);
  return j;
}

Result<JobSummaryRow> summary_from_row(const SqlRow& row) {
  TOVRIN_TRY(size_is(row, 23, "a job summary row"));
  JobSummaryRow s;
  TOVRIN_TRY(read_summary_columns(row, s));
  // Read as an optional integer here, whereas the full row reads a boolean at its own position 23.
  std::optional<std::int64_t> has_deps;
  TOVRIN_READ(has_deps, opt_bigint, 21);
  TOVRIN_READ(s.debounce_key, opt_text, 22);
  s.has_deps = has_deps;
  return s;
}

#undef TOVRIN_READ

// Keeps the row order. One bad row fails the whole call, and the jobs read before it are dropped.
Result<std::vector<Job>> jobs_from_rows(const std::vector<SqlRow>& rows) {
  std::vector<Job> out;
  out.reserve(rows.size());
  for (const SqlRow& r : rows) {
    TOVRIN_ASSIGN_OR_RETURN(Job j, job_from_row(r));
    out.push_back(std::move(j));
  }
  return out;
}

Result<std::vector<JobSummaryRow>> summaries_from_rows(
    const std::vector<SqlRow>& rows) {
  std::vector<JobSummaryRow> out;
  out.reserve(rows.size());
  for (const SqlRow& r : rows) {
    TOVRIN_ASSIGN_OR_RETURN(JobSummaryRow s, summary_from_row(r));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tovrin::sql::jobs
