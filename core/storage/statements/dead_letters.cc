// SPDX-License-Identifier: Apache-2.0
// Statements over `dead_letter` and the readers of its rows.

#include "core/storage/statements/dead_letters.h"

#include <span>
#include <utility>

#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/jobs.h"

namespace tovrin::sql::dead_letter {

namespace {

// Builds the SQL over `dead_letter` and reads its rows back into entries. Three select lists of
// different width serve different uses, and each row reader fits exactly one list, by position.
// Conditions are composed from single-column pieces and handed to the listing, retention, retry
// and delete statements. Retention first selects a window of ids and then deletes by id set, while
// the retry query only finds candidates and changes nothing. An absent namespace means "no filter"
// in the listings but "rows without a namespace" in the retry query.
std::vector<Expr> list_of(std::span<const std::string_view> names) {
  return detail::columns_of(kTable, names);
}

using detail::cmp;
using detail::count_of;
using detail::i64;
using detail::select_from;
using detail::txt;

}  // namespace

// These 16 columns leave out the payload and job_metadata, so a listing does not carry job
// payloads. entry_from_summary_row reads them by position, so a change of order here needs the
// same change there.
std::vector<Expr> select_list_summary() {
  static constexpr std::string_view kNames[] = {"id",
                                                "original_job_id",
                                                "queue",
                                                "task_name",
                                                "error",
                                                "retry_count",
                                                "failed_at",
                                                "metadata",
                                                "notes",
                                                "priority",
                                                "max_retries",
                                                "timeout_ms",
                                                "result_ttl_ms",
                                                "namespace",
                                                "dlq_retry_count",
                                                "origin_job_id"};
  return list_of(kNames);
}

// The order entry_from_row expects. The payload stands at index 4, so the columns from error to
// origin_job_id sit one place later than in the summary list: error is 5 here and 4 there.
std::vector<Expr> select_list_row() {
  static constexpr std::string_view kNames[] = {"id",
                                                "original_job_id",
                                                "queue",
                                                "task_name",
                                                "payload",
                                                "error",
                                                "retry_count",
                                                "failed_at",
                                                "metadata",
                                                "notes",
                                                "priority",
                                                "max_retries",
                                                "timeout_ms",
                                                "result_ttl_ms",
                                                "namespace",
                                                "dlq_retry_count",
                                                "origin_job_id",
                                                "job_metadata"};
  return list_of(kNames);
}

// Adds topic, subscription_name and shed to the row list, which makes 21 columns. entry_from_row
// accepts only 18 and would refuse such a row. The three stand before origin_job_id and so move it
// from index 16 to 19.
std::vector<Expr> select_list_full() {
  static constexpr std::string_view kNames[] = {
      "id",          "original_job_id",
      "queue",       "task_name",
      "payload",     "error",
      "retry_count", "failed_at",
      "metadata",    "notes",
      "priority",    "max_retries",
      "timeout_ms",  "result_ttl_ms",
      "namespace",   "dlq_retry_count",
      "topic",       "subscription_name",
      "shed",        "origin_job_id",
      "job_metadata"};
  return list_of(kNames);
}

// The order topic, subscription name, count is the one subscription_counts_from_rows reads. The
// first two must also be the grouping columns, since PostgreSQL rejects a plain column that is
// neither grouped nor aggregated.
std::vector<Expr> select_count_per_topic_subscription() {
  return {column_topic(), column_subscription_name(), count_id()};
}
std::vector<Expr> columns_topic_subscription_name() {
  return {column_topic(), column_subscription_name()};
}
Expr count_id() { return Expr::aggregate("count", column_id()); }

Expr id_eq(std::string id) {
  return cmp(column_id(), CompareOp::kEq, txt(std::move(id)));
}
Expr id_lt(std::string id) {
  return cmp(column_id(), CompareOp::kLt, txt(std::move(id)));
}
Expr task_name_eq(std::string t) {
  return cmp(column_task_name(), CompareOp::kEq, txt(std::move(t)));
}
Expr namespace_eq(std::string ns) {
  return cmp(column_namespace(), CompareOp::kEq, txt(std::move(ns)));
}
Expr namespace_is_null() { return Expr::is_null(column_namespace()); }
Expr shed_eq(bool shed) {
  return cmp(column_shed(), CompareOp::kEq, SqlValue::boolean(shed));
}
Expr failed_at_eq(std::int64_t at) {
  return cmp(column_failed_at(), CompareOp::kEq, i64(at));
}
Expr failed_at_before(std::int64_t at) {
  return cmp(column_failed_at(), CompareOp::kLt, i64(at));
}
Expr failed_at_le(std::int64_t at) {
  return cmp(column_failed_at(), CompareOp::kLe, i64(at));
}
Expr dlq_retry_count_lt(std::int32_t max) {
  return cmp(column_dlq_retry_count(), CompareOp::kLt, SqlValue::integer(max));
}

// Tests failed_at + result_ttl_ms < now through deadline_before, which avoids the sum and with it
// an overflow for a very large TTL. An entry that failed at 2000 with a TTL of 300 is kept at 2300
// and has expired at 2301.
Expr ttl_deadline_before(std::int64_t now) {
  return deadline_before(column_failed_at(), column_result_ttl_ms(), now);
}

Expr id_in(std::vector<std::string> ids) {
  return Expr::in_set(column_id(), SqlValue::text_array(std::move(ids)));
}
Expr queue_in(std::vector<std::string> queues) {
  return Expr::in_set(column_queue(), SqlValue::text_array(std::move(queues)));
}

Expr failed_at_eq_and_id_lt(std::int64_t at, std::string id) {
  return Expr::both(failed_at_eq(at), id_lt(std::move(id)));
}
// Selects what follows the cursor when the newest failure comes first and equal instants are
// ordered by falling id. After (700, "f") come (700, "e") and (699, "x"), but not (700, "f")
// again. The id part is needed because several entries can fail at the same instant, and a cursor
// on the time alone would skip the rest of them.
Expr after_failed_at_id(std::int64_t failed_at, std::string id) {
  return Expr::either(failed_at_before(failed_at),
                      failed_at_eq_and_id_lt(failed_at, std::move(id)));
}
// Covers only entries without a TTL of their own; ttl_expired covers those that have one. The NULL
// tests exclude each other, so the two retention windows never pick the same entry.
Expr without_ttl_failed_before(std::int64_t cutoff) {
  return Expr::both(Expr::is_null(column_result_ttl_ms()),
                    failed_at_before(cutoff));
}
Expr ttl_expired(std::int64_t now) {
  return Expr::both(Expr::is_not_null(column_result_ttl_ms()),
                    ttl_deadline_before(now));
}
// The time bound is inclusive and the count bound is not. With due = 900 and max = 3, an entry
// that failed at 900 after two retries qualifies, and one with three retries does not. A max of 0
// therefore rules out every entry whose count is 0 or more.
Expr failed_at_le_and_dlq_retry_count_lt(std::int64_t due, std::int32_t max) {
  return Expr::both(failed_at_le(due), dlq_retry_count_lt(max));
}
Expr retry_due_in_queues(std::int64_t due, std::int32_t max,
                         std::vector<std::string> queues) {
  return Expr::both(failed_at_le_and_dlq_retry_count_lt(due, max),
                    queue_in(std::move(queues)));
}
// Entries marked as shed are kept out of automatic retry. The mark is tested in SQL because
// neither row reader fills it in, so a caller could not filter on it afterwards.
Expr auto_retry_candidate(std::int64_t due, std::int32_t max,
                          std::vector<std::string> queues) {
  return Expr::both(retry_due_in_queues(due, max, std::move(queues)),
                    shed_eq(false));
}

std::vector<OrderTerm> order_by_failed_at_asc() {
  return {{column_failed_at(), false}};
}
std::vector<OrderTerm> order_by_failed_at_desc() {
  return {{column_failed_at(), true}};
}
std::vector<OrderTerm> order_by_failed_at_desc_id_desc() {
  return {{column_failed_at(), true}, {column_id(), true}};
}

// The topic and subscription_name columns have no field of their own in the entry; both are
// derived from its notes at insert time. Changing the notes of a stored row later would not update
// them, and count_per_topic_subscription groups by these columns, not by the notes.
InsertRow insert_row(const DeadJobEntry& e) {
  auto [topic, subscription] = jobs::topic_origin_columns(e.notes);
  return {
      {"id", SqlValue::text(e.id)},
      {"original_job_id", SqlValue::text(e.original_job_id)},
      {"queue", SqlValue::text(e.queue)},
      {"task_name", SqlValue::text(e.task_name)},
      {"payload", SqlValue::bytes(e.payload)},
      {"error", detail::opt_text(e.error)},
      {"retry_count", SqlValue::integer(e.retry_count)},
      {"failed_at", SqlValue::bigint(e.failed_at)},
      {"metadata", detail::opt_text(e.metadata)},
      {"notes", detail::opt_text(e.notes)},
      {"priority", SqlValue::integer(e.priority)},
      {"max_retries", SqlValue::integer(e.max_retries)},
      {"timeout_ms", SqlValue::bigint(e.timeout_ms)},
      {"result_ttl_ms", detail::opt_bigint(e.result_ttl_ms)},
      {"namespace", detail::opt_text(e.namespace_)},
      {"dlq_retry_count", SqlValue::integer(e.dlq_retry_count)},
      {"topic", detail::opt_text(topic)},
      {"subscription_name", detail::opt_text(subscription)},
      {"shed", SqlValue::boolean(e.shed)},
      {"origin_job_id", detail::opt_text(e.origin_job_id)},
      {"job_metadata", detail::opt_text(e.job_metadata)},
  };
}

Statement insert(Dialect dialect, const DeadJobEntry& entry) {
  return detail::insert_one(dialect, kTable, insert_row(entry));
}

// Takes the job's id as a separate argument because entry.id names the dead letter, not the job.
// The payload is copied from the live `jobs` row of `job_id`, so the statement must run before
// that row is deleted.
Statement insert_keeping_payload(Dialect dialect, const DeadJobEntry& entry,
                                 std::string job_id) {
  return detail::insert_with_job_payload(dialect, kTable, insert_row(entry),
                                         std::move(job_id));
}

Statement select_by_id(Dialect dialect, std::string id) {
  Select s = select_from(kTable, select_list_row(), id_eq(std::move(id)));
  s.limit = 1;
  return render(s, dialect);
}

// Ignores result_ttl_ms, so entries with a TTL that has not yet run out are selected too. The
// retention sweep uses the variant without TTL below to leave those alone.
Statement select_ids_failed_before(Dialect dialect, std::int64_t cutoff) {
  return detail::id_window(dialect, kTable, failed_at_before(cutoff),
                           kWindowLimit);
}

Statement select_ids_without_ttl_failed_before(Dialect dialect,
                                               std::int64_t cutoff) {
  return detail::id_window(dialect, kTable, without_ttl_failed_before(cutoff),
                           kWindowLimit);
}

// Shares its condition with the window above, so the dry-run figure matches what a sweep would
// take. The count covers all matching entries, while one window stops at kWindowLimit ids.
Statement count_without_ttl_failed_before(Dialect dialect,
                                          std::int64_t cutoff) {
  return count_of(dialect, kTable, without_ttl_failed_before(cutoff));
}

Statement select_ids_ttl_expired(Dialect dialect, std::int64_t now) {
  return detail::id_window(dialect, kTable, ttl_expired(now), kWindowLimit);
}

Statement count_ttl_expired(Dialect dialect, std::int64_t now) {
  return count_of(dialect, kTable, ttl_expired(now));
}

// Entries without a subscription are filtered out before grouping. That is why the reader can take
// the name as required text while the topic stays optional.
Statement count_per_topic_subscription(Dialect dialect) {
  Select s = select_from(kTable, select_count_per_topic_subscription(),
                         Expr::is_not_null(column_subscription_name()));
  s.group_by = columns_topic_subscription_name();
  return render(s, dialect);
}

// Orders by failed_at alone and pages by offset, so entries that arrive between two calls shift
// the later pages. dead_letters_after continues from a position in the order and does not have
// that effect.
Statement dead_letters(Dialect dialect, std::int64_t limit, std::int64_t offset,
                       const std::optional<std::string>& ns) {
  Select s = select_from(kTable, select_list_summary(),
                         ns ? std::optional(namespace_eq(*ns)) : std::nullopt);
  s.order_by = order_by_failed_at_desc();
  // A negative limit lists every entry, as SQLite reads LIMIT -1;
  // PostgreSQL refuses a negative LIMIT.
  if (limit >= 0) s.limit = limit;
  s.offset = offset;
  return render(s, dialect);
}

std::optional<Statement> dead_letters_after(
    Dialect dialect, std::int64_t limit,
    const std::optional<FailedCursor>& after,
    const std::optional<std::string>& ns) {
  // A limit below 1 yields no statement, and the caller treats that as an empty page. This differs
  // from dead_letters, where a negative limit lists everything.
  if (limit < 1) return std::nullopt;
  Chain chain;
  // Without a cursor the condition is left out and the first page starts at the newest failure. To
  // continue, the caller passes failed_at and id of the last entry it received, both from the same
  // entry.
  if (after) chain.add(after_failed_at_id(after->failed_at, after->id));
  if (ns) chain.add(namespace_eq(*ns));
  Select s =
      select_from(kTable, select_list_summary(), std::move(chain).take());
  s.order_by = order_by_failed_at_desc_id_desc();
  s.limit = limit;
  return render(s, dialect);
}

std::optional<Statement> dead_letters_by_task(
    Dialect dialect, std::string task_name, std::int64_t limit,
    std::int64_t offset, const std::optional<std::string>& ns) {
  if (limit < 1) return std::nullopt;
  Chain chain(task_name_eq(std::move(task_name)));
  if (ns) chain.add(namespace_eq(*ns));
  Select s =
      select_from(kTable, select_list_summary(), std::move(chain).take());
  s.order_by = order_by_failed_at_desc();
  s.limit = limit;
  // A negative offset is read as 0, so -5 starts at the first entry; PostgreSQL would otherwise
  // refuse the statement.
  s.offset = offset < 1 ? 0 : offset;
  return render(s, dialect);
}

Statement dlq_auto_retry_candidates(Dialect dialect, std::int64_t due,
                                    std::int32_t max_retries,
                                    const std::optional<std::string>& ns,
                                    std::vector<std::string> queues,
                                    std::int64_t limit) {
  Chain chain(auto_retry_candidate(due, max_retries, std::move(queues)));
  // Here a missing namespace selects only the entries that have none, unlike the listings, where
  // it selects all. Dropping the condition instead would let a caller without a namespace retry
  // the entries of every namespace.
  chain.add(ns ? namespace_eq(*ns) : namespace_is_null());
  Select s =
      select_from(kTable, select_list_summary(), std::move(chain).take());
  // Takes the oldest failures first, so that under a small limit newer failures cannot keep
  // pushing older ones back.
  s.order_by = order_by_failed_at_asc();
  s.limit = limit;
  return render(s, dialect);
}

Statement delete_id_in(Dialect dialect, IdSet ids) {
  return detail::delete_by_set(dialect, kTable, "id", std::move(ids));
}
Statement delete_by_id(Dialect dialect, std::string id) {
  return detail::delete_by_text(dialect, kTable, "id", std::move(id));
}
Statement delete_by_task_name(Dialect dialect, std::string task_name) {
  return detail::delete_by_text(dialect, kTable, "task_name",
                                std::move(task_name));
}
// Both conditions have to hold, so an id that exists in another namespace deletes nothing. The
// caller sees that as zero changed rows, the same as for an unknown id.
Statement delete_filtered(Dialect dialect, std::string id,
                          const std::optional<std::string>& ns) {
  Chain filter(detail::text_eq(kTable, "id", std::move(id)));
  if (ns) filter.add(detail::text_eq(kTable, "namespace", *ns));
  // take() gives an optional, and dereferencing it is valid because the chain was built with the
  // id condition and so is never empty. That condition also means the delete cannot run over the
  // whole table.
  return detail::delete_where(dialect, kTable, *std::move(filter).take());
}

// Reads one cell through the named getter and leaves the enclosing function with the error if that
// fails. It expects a variable called `row` in scope and a function that returns a Result, and it
// is undefined again after the last reader.
#define TOVRIN_READ(field, getter, index) \
  TOVRIN_ASSIGN_OR_RETURN(field, row.getter(index))

// The indexes follow select_list_row. That list has no topic, subscription_name or shed, so the
// returned entry's shed keeps its default whatever the table holds, and inserting such an entry
// again would not preserve the mark.
Result<DeadJobEntry> entry_from_row(const SqlRow& row) {
  if (row.size() != 18) {
    return CoreError::storage("a dead-letter row has 18 columns, got " +
                              std::to_string(row.size()));
  }
  DeadJobEntry e;
  TOVRIN_READ(e.id, text, 0);
  TOVRIN_READ(e.original_job_id, text, 1);
  TOVRIN_READ(e.queue, text, 2);
  TOVRIN_READ(e.task_name, text, 3);
  TOVRIN_READ(e.payload, bytes, 4);
  TOVRIN_READ(e.error, opt_text, 5);
  TOVRIN_READ(e.retry_count, integer, 6);
  TOVRIN_READ(e.failed_at, bigint, 7);
  TOVRIN_READ(e.metadata, opt_text, 8);
  TOVRIN_READ(e.notes, opt_text, 9);
  TOVRIN_READ(e.priority, integer, 10);
  TOVRIN_READ(e.max_retries, integer, 11);
  TOVRIN_READ(e.timeout_ms, bigint, 12);
  TOVRIN_READ(e.result_ttl_ms, opt_bigint, 13);
  TOVRIN_READ(e.namespace_, opt_text, 14);
  TOVRIN_READ(e.dlq_retry_count, integer, 15);
  TOVRIN_READ(e.origin_job_id, opt_text, 16);
  TOVRIN_READ(e.job_metadata, opt_text, 17);
  return e;
}

// Leaves payload and job_metadata at their defaults, because the summary list does not select
// them. An entry read this way is meant for display or for choosing candidates; the full entry, as
// needed to run the job again, comes from select_by_id.
Result<DeadJobEntry> entry_from_summary_row(const SqlRow& row) {
  if (row.size() != 16) {
    return CoreError::storage("a dead-letter summary row has 16 columns, got " +
                              std::to_string(row.size()));
  }
  DeadJobEntry e;
  TOVRIN_READ(e.id, text, 0);
  TOVRIN_READ(e.original_job_id, text, 1);
  TOVRIN_READ(e.queue, text, 2);
  TOVRIN_READ(e.task_name, text, 3);
  TOVRIN_READ(e.error, opt_text, 4);
  TOVRIN_READ(e.retry_count, integer, 5);
  TOVRIN_READ(e.failed_at, bigint, 6);
  TOVRIN_READ(e.metadata, opt_text, 7);
  TOVRIN_READ(e.notes, opt_text, 8);
  TOVRIN_READ(e.priority, integer, 9);
  TOVRIN_READ(e.max_retries, integer, 10);
  TOVRIN_READ(e.timeout_ms, bigint, 11);
  TOVRIN_READ(e.result_ttl_ms, opt_bigint, 12);
  TOVRIN_READ(e.namespace_, opt_text, 13);
  TOVRIN_READ(e.dlq_retry_count, integer, 14);
  TOVRIN_READ(e.origin_job_id, opt_text, 15);
  return e;
}

Result<std::vector<DeadJobEntry>> entries_from_summary_rows(
    const std::vector<SqlRow>& rows) {
  return detail::read_rows<DeadJobEntry>(rows, entry_from_summary_row);
}

Result<std::vector<SubscriptionCount>> subscription_counts_from_rows(
    const std::vector<SqlRow>& rows) {
  std::vector<SubscriptionCount> out;
  out.reserve(rows.size());
  for (const SqlRow& row : rows) {
    SubscriptionCount c;
    // The topic may be NULL even when a subscription name is set, so it is read as optional and
    // such entries form a group of their own.
    TOVRIN_READ(c.topic, opt_text, 0);
    TOVRIN_READ(c.subscription_name, text, 1);
    TOVRIN_READ(c.count, bigint, 2);
    out.push_back(std::move(c));
  }
  return out;
}

#undef TOVRIN_READ

}  // namespace tovrin::sql::dead_letter
