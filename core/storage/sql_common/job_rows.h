// SPDX-License-Identifier: Apache-2.0
// Readers of `jobs` result rows, by position in the order of the select
// lists of job_columns.h: the 25-column row list into a Job and the
// 23-column summary list into a JobSummaryRow.
#pragma once

#include <vector>

#include "core/job.h"
#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"

namespace tovrin::sql::jobs {

// The columns that `jobs` and `archived_jobs` rows share, in select-list
// order: the 23 leading columns of a full row into a Job, the 21 leading
// columns of a summary row into a JobSummaryRow. Fail with the storage
// error of the first column that does not read.
Status read_job_columns(const SqlRow& row, Job& job);
Status read_summary_columns(const SqlRow& row, JobSummaryRow& summary);

// Fails with the storage error of the first column that does not read.
Result<Job> job_from_row(const SqlRow& row);
Result<JobSummaryRow> summary_from_row(const SqlRow& row);
Result<std::vector<Job>> jobs_from_rows(const std::vector<SqlRow>& rows);
Result<std::vector<JobSummaryRow>> summaries_from_rows(
    const std::vector<SqlRow>& rows);

}  // namespace tovrin::sql::jobs
