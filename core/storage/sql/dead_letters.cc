// SPDX-License-Identifier: Apache-2.0
// The dead-letter store on both SQL engines: turning an entry back into a
// pending job, deleting entries, the three listings, the purge by task and
// the candidates of the automatic retry. Only retry_dead writes more than
// one statement; its job insert and entry delete commit together.
#include <limits>

#include "core/clock.h"
#include "core/storage/dlq_metadata.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/dead_letters.h"
#include "core/storage/statements/jobs.h"

namespace tovrin::storage::sqlops {

namespace {

// Shared tail of the listings and the automatic-retry query: it runs a prepared statement on the
// caller's session, which must stay leased until this returns. Rows go through the summary
// decoder, whereas retry_dead decodes a full row with entry_from_row.
Result<std::vector<DeadJobEntry>> summary_page(Session& conn,
                                               const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  return sql::dead_letter::entries_from_summary_rows(rows);
}

// Builds the replacement job for retry_dead. Neither the entry's id nor any dependency is set on
// the request, so the retry is a job of its own, and retry_dead reports the id that new_job's
// result carries.
Job job_from_entry(const DeadJobEntry& entry, std::int64_t now) {
  NewJob request;
  request.queue = entry.queue;
  request.task_name = entry.task_name;
  request.payload = entry.payload;
  request.priority = entry.priority;
  request.max_retries = entry.max_retries;
  request.timeout_ms = entry.timeout_ms;
  request.result_ttl_ms = entry.result_ttl_ms;
  request.notes = entry.notes;
  request.namespace_ = entry.namespace_;
  request.metadata = dlq_retry_metadata(entry);
  // Due at once: the retry waits for no delay.
  request.scheduled_at = now;
  return new_job(std::move(request));
}

}  // namespace

Result<std::string> SqlBackend::retry_dead(
    const std::string& dead_id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  // This read happens before the write transaction, so two callers may both hold the same entry.
  // The delete's row count decides between them: the one that removes 1 row keeps its job, the one
  // that removes 0 fails.
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(conn, sql::dead_letter::select_by_id(conn.dialect(), dead_id)));
  if (rows.empty()) return CoreError::job_not_found(dead_id);
  TOVRIN_ASSIGN_OR_RETURN(DeadJobEntry entry,
                          sql::dead_letter::entry_from_row(rows[0]));
  // A wrong namespace looks the same as a missing id. With ns "a", an entry in "b" or in no
  // namespace is refused; without ns the check is skipped.
  if (ns && entry.namespace_ != ns) return CoreError::job_not_found(dead_id);

  const Job job = job_from_entry(entry, now());
  return with_transaction(
      conn, TxKind::kWrite, [&]() -> Result<std::string> {
        TOVRIN_TRY(execute(conn, sql::jobs::insert(conn.dialect(), job)));
        TOVRIN_ASSIGN_OR_RETURN(
            std::int64_t removed,
            execute(conn, sql::dead_letter::delete_by_id(conn.dialect(), dead_id)));
        // A concurrent retry or delete took the entry: roll the job back.
        if (removed == 0) return CoreError::job_not_found(dead_id);
        return job.id;
      });
}

// Id and namespace go into one delete, so no earlier read is needed. Finding no matching row gives
// false, not the error retry_dead returns.
Result<bool> SqlBackend::delete_dead(
    const std::string& dead_id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t removed,
      execute(*lease, sql::dead_letter::delete_filtered(dialect(), dead_id, ns)));
  return removed > 0;
}

// Pages by offset: entries added or removed between two calls can shift the rows, so a later page
// may repeat or miss some. dead_letters_after continues from a cursor instead.
Result<std::vector<DeadJobEntry>> SqlBackend::dead_letters(
    std::int64_t limit, std::int64_t offset,
    const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return summary_page(*lease,
                      sql::dead_letter::dead_letters(dialect(), limit, offset, ns));
}

Result<std::vector<DeadJobEntry>> SqlBackend::dead_letters_after(
    std::int64_t limit, const std::optional<DeadLetterCursor>& cursor,
    const std::optional<std::string>& ns) const {
  std::optional<sql::Statement> st =
      sql::dead_letter::dead_letters_after(dialect(), limit, cursor, ns);
  // The builder may give no statement; the answer is then an empty page, returned before a session
  // is leased.
  if (!st) return std::vector<DeadJobEntry>();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return summary_page(*lease, *st);
}

Result<std::vector<DeadJobEntry>> SqlBackend::dead_letters_by_task(
    const std::string& task_name, std::int64_t limit, std::int64_t offset,
    const std::optional<std::string>& ns) const {
  std::optional<sql::Statement> st = sql::dead_letter::dead_letters_by_task(
      dialect(), task_name, limit, offset, ns);
  // As in dead_letters_after, no statement means an empty page and not an error.
  if (!st) return std::vector<DeadJobEntry>();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return summary_page(*lease, *st);
}

// Takes no namespace, unlike the other operations here: the delete is given the task name alone.
Result<std::uint64_t> SqlBackend::purge_dead_by_task(
    const std::string& task_name) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t removed,
      execute(*lease, sql::dead_letter::delete_by_task_name(dialect(), task_name)));
  return static_cast<std::uint64_t>(removed);
}

// Only reads; retrying the entries is left to the caller. The maximum is capped before it is
// narrowed: 4000000000 becomes 2147483647, where a bare cast would turn it into -294967296, below
// every count of zero or more. A maximum of 3 stays 3.
Result<std::vector<DeadJobEntry>> SqlBackend::dlq_auto_retry_candidates(
    std::int64_t cutoff, std::uint32_t max_retries,
    const std::optional<std::string>& ns,
    const std::vector<std::string>& queues, std::int64_t limit) const {
  // A stored count is a signed 32-bit value: a larger maximum admits all.
  const std::int32_t max = static_cast<std::int32_t>(std::min<std::uint32_t>(
      max_retries, std::numeric_limits<std::int32_t>::max()));
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return summary_page(*lease, sql::dead_letter::dlq_auto_retry_candidates(
                                  dialect(), cutoff, max, ns, queues, limit));
}

}  // namespace tovrin::storage::sqlops
