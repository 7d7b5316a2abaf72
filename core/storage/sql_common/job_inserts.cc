// SPDX-License-Identifier: Apache-2.0
// Inserts of whole job rows: new jobs (single and batched), archived copies
// and dead letters. Optional columns are absent entries: left out on SQLite,
// DEFAULT on PostgreSQL.

#include "core/storage/sql_common/job_statements.h"

#include <algorithm>

#include "core/options/notes.h"
#include "core/storage/sql_common/job_columns.h"

namespace tovrin::sql {

namespace {

// Entry for a column that is present in every row; the value is moved into it.
InsertEntry req(std::string_view column, SqlValue v) {
  return InsertEntry{column, std::move(v)};
}

// Absence is decided by the optional alone, so an empty string is still written as text. The
// explicit std::optional around the value gives the conditional a common type with std::nullopt.
InsertEntry opt_text(std::string_view column,
                     const std::optional<std::string>& v) {
  return InsertEntry{column, v ? std::optional(SqlValue::text(*v))
                               : std::nullopt};
}

InsertEntry opt_bigint(std::string_view column,
                       std::optional<std::int64_t> v) {
  return InsertEntry{column, v ? std::optional(SqlValue::bigint(*v))
                               : std::nullopt};
}

// Kept apart from opt_bigint so that the value is bound as a 32-bit integer.
InsertEntry opt_integer(std::string_view column,
                        std::optional<std::int32_t> v) {
  return InsertEntry{column, v ? std::optional(SqlValue::integer(*v))
                               : std::nullopt};
}

// Present but empty bytes are written as an empty value, which differs from leaving the column
// absent.
InsertEntry opt_bytes(std::string_view column, const std::optional<Bytes>& v) {
  return InsertEntry{column, v ? std::optional(SqlValue::bytes(*v))
                               : std::nullopt};
}

// Wraps one row in an Insert for the named table and renders it; the single-row inserts of all
// three tables go through here.
Statement single(std::string_view table, InsertRow row, Dialect dialect) {
  Insert ins{.table = table};
  ins.rows.push_back(std::move(row));
  return render(ins, dialect);
}

// The topic origin columns, both or neither, from the notes that a publish's
// fan-out wrote into the job.
std::pair<std::optional<std::string>, std::optional<std::string>> origin_columns(
    const std::optional<std::string>& notes) {
  // Without an origin in the notes both results are empty, so neither column is written. With one,
  // the first part becomes the topic and the second the subscription name.
  auto origin = notes_topic_origin(notes);
  if (!origin) return {};
  return {std::move(origin->first), std::move(origin->second)};
}

}  // namespace

namespace jobs {

// Covers a job that has not run yet: started_at, completed_at, result, error and progress are not
// written, even if the Job carries values for them. They take the defaults of the table. A copy
// that must keep them goes through archived_jobs::insert_row.
InsertRow insert_row(const Job& job) {
  // The origin is not taken from fields of the job but derived from its notes again on each
  // insert, so the columns agree with the notes being written.
  auto [topic, subscription] = origin_columns(job.notes);
  return {
      req("id", SqlValue::text(job.id)),
      req("queue", SqlValue::text(job.queue)),
      req("task_name", SqlValue::text(job.task_name)),
      req("payload", SqlValue::bytes(job.payload)),
      req("status", SqlValue::integer(status_code(job.status))),
      req("priority", SqlValue::integer(job.priority)),
      req("created_at", SqlValue::bigint(job.created_at)),
      req("scheduled_at", SqlValue::bigint(job.scheduled_at)),
      req("retry_count", SqlValue::integer(job.retry_count)),
      req("max_retries", SqlValue::integer(job.max_retries)),
      req("timeout_ms", SqlValue::bigint(job.timeout_ms)),
      opt_text("unique_key", job.unique_key),
      opt_text("metadata", job.metadata),
      opt_text("notes", job.notes),
      req("cancel_requested", SqlValue::integer(job.cancel_requested ? 1 : 0)),
      opt_bigint("expires_at", job.expires_at),
      opt_bigint("result_ttl_ms", job.result_ttl_ms),
      opt_text("namespace", job.namespace_),
      req("has_deps", SqlValue::boolean(job.has_deps)),
      opt_text("topic", topic),
      opt_text("subscription_name", subscription),
      opt_text("debounce_key", job.debounce_key),
  };
}

Statement insert(Dialect dialect, const Job& job) {
  return single(kTable, insert_row(job), dialect);
}

// Each outer element holds the statements of one chunk of at most kBatchChunk jobs, in input
// order. With 2 * kBatchChunk + 1 jobs there are three chunks, the last for a single job. An empty
// input gives an empty result, so the caller has nothing to execute.
std::vector<std::vector<Statement>> insert_batch(Dialect dialect,
                                                 const std::vector<Job>& jobs) {
  std::vector<std::vector<Statement>> chunks;
  for (std::size_t start = 0; start < jobs.size(); start += kBatchChunk) {
    // Caps the last chunk at the number of jobs, so the inner loop does not read past the end.
    const std::size_t end = std::min(jobs.size(), start + kBatchChunk);
    Insert ins{.table = kTable};
    for (std::size_t i = start; i < end; ++i) {
      ins.rows.push_back(insert_row(jobs[i]));
    }
    // One multi-row INSERT has a single column list for all its rows. PostgreSQL can fill an
    // absent cell with DEFAULT, so the chunk becomes one statement. On SQLite absent columns are
    // left out, and the list can differ from job to job, so each row is rendered as a statement of
    // its own.
    if (dialect == Dialect::kPostgres) {
      std::vector<Statement> one;
      one.push_back(render(ins, dialect));
      chunks.push_back(std::move(one));
    } else {
      chunks.push_back(render_each_row(ins, dialect));
    }
  }
  return chunks;
}

}  // namespace jobs

namespace archived_jobs {

// Unlike the insert of a new job, this keeps the outcome: started_at, completed_at, result, error
// and progress are written when present. has_deps, topic, subscription_name and debounce_key are
// not written. The topic origin still survives inside the notes, which are copied unchanged.
InsertRow insert_row(const Job& job) {
  return {
      req("id", SqlValue::text(job.id)),
      req("queue", SqlValue::text(job.queue)),
      req("task_name", SqlValue::text(job.task_name)),
      req("payload", SqlValue::bytes(job.payload)),
      req("status", SqlValue::integer(status_code(job.status))),
      req("priority", SqlValue::integer(job.priority)),
      req("created_at", SqlValue::bigint(job.created_at)),
      req("scheduled_at", SqlValue::bigint(job.scheduled_at)),
      opt_bigint("started_at", job.started_at),
      opt_bigint("completed_at", job.completed_at),
      req("retry_count", SqlValue::integer(job.retry_count)),
      req("max_retries", SqlValue::integer(job.max_retries)),
      opt_bytes("result", job.result),
      opt_text("error", job.error),
      req("timeout_ms", SqlValue::bigint(job.timeout_ms)),
      opt_text("unique_key", job.unique_key),
      opt_integer("progress", job.progress),
      opt_text("metadata", job.metadata),
      opt_text("notes", job.notes),
      req("cancel_requested", SqlValue::integer(job.cancel_requested ? 1 : 0)),
      opt_bigint("expires_at", job.expires_at),
      opt_bigint("result_ttl_ms", job.result_ttl_ms),
      opt_text("namespace", job.namespace_),
  };
}

Statement insert(Dialect dialect, const Job& job) {
  return single("archived_jobs", insert_row(job), dialect);
}

}  // namespace archived_jobs

namespace dead_letter {

// The entry has an id of its own, while original_job_id names the job that failed. The topic
// columns are derived from the notes in the same way as for new jobs, so both tables agree on the
// origin for the same notes. metadata and job_metadata are separate fields and either can be
// absent without the other. A new field of DeadJobEntry reaches the table only if it is added to
// this list.
InsertRow insert_row(const DeadJobEntry& e) {
  auto [topic, subscription] = origin_columns(e.notes);
  return {
      req("id", SqlValue::text(e.id)),
      req("original_job_id", SqlValue::text(e.original_job_id)),
      req("queue", SqlValue::text(e.queue)),
      req("task_name", SqlValue::text(e.task_name)),
      req("payload", SqlValue::bytes(e.payload)),
      opt_text("error", e.error),
      req("retry_count", SqlValue::integer(e.retry_count)),
      req("failed_at", SqlValue::bigint(e.failed_at)),
      opt_text("metadata", e.metadata),
      opt_text("notes", e.notes),
      req("priority", SqlValue::integer(e.priority)),
      req("max_retries", SqlValue::integer(e.max_retries)),
      req("timeout_ms", SqlValue::bigint(e.timeout_ms)),
      opt_bigint("result_ttl_ms", e.result_ttl_ms),
      opt_text("namespace", e.namespace_),
      req("dlq_retry_count", SqlValue::integer(e.dlq_retry_count)),
      opt_text("topic", topic),
      opt_text("subscription_name", subscription),
      req("shed", SqlValue::boolean(e.shed)),
      opt_text("origin_job_id", e.origin_job_id),
      opt_text("job_metadata", e.job_metadata),
  };
}

Statement insert(Dialect dialect, const DeadJobEntry& entry) {
  return single("dead_letter", insert_row(entry), dialect);
}

}  // namespace dead_letter

}  // namespace tovrin::sql
