// SPDX-License-Identifier: Apache-2.0
// The columns of the `jobs` table as the statements write them: one column
// node per column (jobs.<name>, qualified), the fixed tuples of the
// statistics and claim-fence reads, the three select lists and the
// aggregates. The order of a select list is the order in which the record
// readers (job_rows.h) take the values back, so it is part of their contract.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/expr.h"

namespace tovrin::sql::jobs {

inline constexpr std::string_view kTable = "jobs";

inline Expr column_id() { return Expr::column(kTable, "id"); }
inline Expr column_queue() { return Expr::column(kTable, "queue"); }
inline Expr column_task_name() { return Expr::column(kTable, "task_name"); }
inline Expr column_payload() { return Expr::column(kTable, "payload"); }
inline Expr column_status() { return Expr::column(kTable, "status"); }
inline Expr column_priority() { return Expr::column(kTable, "priority"); }
inline Expr column_created_at() { return Expr::column(kTable, "created_at"); }
inline Expr column_scheduled_at() { return Expr::column(kTable, "scheduled_at"); }
inline Expr column_started_at() { return Expr::column(kTable, "started_at"); }
inline Expr column_completed_at() { return Expr::column(kTable, "completed_at"); }
inline Expr column_retry_count() { return Expr::column(kTable, "retry_count"); }
inline Expr column_max_retries() { return Expr::column(kTable, "max_retries"); }
inline Expr column_result() { return Expr::column(kTable, "result"); }
inline Expr column_error() { return Expr::column(kTable, "error"); }
inline Expr column_timeout_ms() { return Expr::column(kTable, "timeout_ms"); }
inline Expr column_unique_key() { return Expr::column(kTable, "unique_key"); }
inline Expr column_progress() { return Expr::column(kTable, "progress"); }
inline Expr column_metadata() { return Expr::column(kTable, "metadata"); }
inline Expr column_notes() { return Expr::column(kTable, "notes"); }
inline Expr column_cancel_requested() { return Expr::column(kTable, "cancel_requested"); }
inline Expr column_expires_at() { return Expr::column(kTable, "expires_at"); }
inline Expr column_result_ttl_ms() { return Expr::column(kTable, "result_ttl_ms"); }
inline Expr column_namespace() { return Expr::column(kTable, "namespace"); }
inline Expr column_has_deps() { return Expr::column(kTable, "has_deps"); }
inline Expr column_topic() { return Expr::column(kTable, "topic"); }
inline Expr column_subscription_name() { return Expr::column(kTable, "subscription_name"); }
inline Expr column_debounce_key() { return Expr::column(kTable, "debounce_key"); }

// Fixed tuples, elements separated by ", " when written as a list.
std::vector<Expr> columns_cancel_requested_namespace();
std::vector<Expr> columns_queue_status();
std::vector<Expr> columns_topic_subscription_name();
std::vector<Expr> columns_topic_subscription_status();
std::vector<Expr> select_status_count();        // status, count(jobs.id)
std::vector<Expr> select_queue_status_count();  // queue, status, count
std::vector<Expr> select_status_retry_namespace();
// jobs.topic, jobs.subscription_name, min(jobs.created_at).
std::vector<Expr> select_columns();
// jobs.topic, jobs.subscription_name, jobs.status, count(jobs.id).
std::vector<Expr> select_columns_v2();

// 23 columns: the row list without payload and result.
std::vector<Expr> select_list_summary();
// 25 columns: the fields of Job, in Job order.
std::vector<Expr> select_list_row();
// 27 columns: the table order; topic and subscription_name stand between
// has_deps and debounce_key.
std::vector<Expr> select_list_full();

Expr count_id();        // count(jobs.id)
Expr min_created_at();  // min(jobs.created_at)
// (jobs.retry_count + ?), the increment bound as an integer.
Expr retry_count_plus_bind(std::int32_t increment);

}  // namespace tovrin::sql::jobs
