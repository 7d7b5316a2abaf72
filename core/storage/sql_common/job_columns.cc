// SPDX-License-Identifier: Apache-2.0
// Column tuples, select lists and aggregates of `jobs`.

#include "core/storage/sql_common/job_columns.h"

#include <span>

namespace tovrin::sql::jobs {

namespace {

// Builds one qualified jobs column node for each name, in the order given. That order fixes the
// position at which a row reader finds each value, so reordering a name array changes what the
// readers take back.
std::vector<Expr> list_of(std::span<const std::string_view> names) {
  std::vector<Expr> out;
  out.reserve(names.size());
  for (std::string_view n : names) out.push_back(Expr::column(kTable, n));
  return out;
}

}  // namespace

// Leaving out payload and result shifts the positions of what follows: status is at index 3 here
// but at 4 in select_list_row, and error is at 11 instead of 13. A reader that goes by position
// must match the list it was selected with.
std::vector<Expr> select_list_summary() {
  static constexpr std::string_view kNames[] = {"id", "queue", "task_name", "status", "priority", "created_at", "scheduled_at", "started_at", "completed_at", "retry_count", "max_retries", "error", "timeout_ms", "unique_key", "progress", "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps", "debounce_key"};
  return list_of(kNames);
}

std::vector<Expr> select_list_row() {
  static constexpr std::string_view kNames[] = {"id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "started_at", "completed_at", "retry_count", "max_retries", "result", "error", "timeout_ms", "unique_key", "progress", "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps", "debounce_key"};
  return list_of(kNames);
}

// Agrees with select_list_row up to has_deps at index 23. Then topic and subscription_name take 24
// and 25, which pushes debounce_key from 24 to 26.
std::vector<Expr> select_list_full() {
  static constexpr std::string_view kNames[] = {"id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "started_at", "completed_at", "retry_count", "max_retries", "result", "error", "timeout_ms", "unique_key", "progress", "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps", "topic", "subscription_name", "debounce_key"};
  return list_of(kNames);
}

std::vector<Expr> columns_cancel_requested_namespace() {
  return {column_cancel_requested(), column_namespace()};
}

std::vector<Expr> columns_queue_status() {
  return {column_queue(), column_status()};
}

std::vector<Expr> columns_topic_subscription_name() {
  return {column_topic(), column_subscription_name()};
}

std::vector<Expr> columns_topic_subscription_status() {
  return {column_topic(), column_subscription_name(), column_status()};
}

std::vector<Expr> select_status_count() { return {column_status(), count_id()}; }

// Mixes plain columns with an aggregate, so the statement has to group by queue and status;
// columns_queue_status gives that same pair.
std::vector<Expr> select_queue_status_count() {
  return {column_queue(), column_status(), count_id()};
}

std::vector<Expr> select_status_retry_namespace() {
  return {column_status(), column_retry_count(), column_namespace()};
}

// Yields the oldest created_at of each topic and subscription pair when grouped by
// columns_topic_subscription_name.
std::vector<Expr> select_columns() {
  return {column_topic(), column_subscription_name(), min_created_at()};
}

std::vector<Expr> select_columns_v2() {
  return {column_topic(), column_subscription_name(), column_status(),
          count_id()};
}

Expr count_id() { return Expr::aggregate("count", column_id()); }

Expr min_created_at() { return Expr::aggregate("min", column_created_at()); }

// The database adds to the value stored in the row, so the caller need not read it first. With a
// stored 2 and an increment of 1 the expression gives 3.
Expr retry_count_plus_bind(std::int32_t increment) {
  return Expr::sum(column_retry_count(),
                   Expr::value(SqlValue::integer(increment)));
}

}  // namespace tovrin::sql::jobs
