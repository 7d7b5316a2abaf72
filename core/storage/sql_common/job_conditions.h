// SPDX-License-Identifier: Apache-2.0
// Condition pieces and orderings over `jobs`: the one-column tests, null
// tests, set-membership tests, the deadline test, the fixed conjunctions that
// statements write after WHERE, the keyset condition of paged listings and
// the orderings. Each piece carries its own bound values; a namespace is
// never compared with a bound NULL (the IS NULL piece serves that case).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"

namespace tovrin::sql::jobs {

// Status codes as the conditions bind them.
inline constexpr std::int32_t kPending = 0;
inline constexpr std::int32_t kRunning = 1;
inline constexpr std::int32_t kComplete = 2;

Expr id_eq(std::string id);
Expr queue_eq(std::string queue);
Expr status_eq(std::int32_t status);
Expr namespace_eq(std::string ns);
Expr task_name_eq(std::string task_name);
Expr unique_key_eq(std::string key);
Expr debounce_key_eq(std::string key);
Expr created_at_eq(std::int64_t at);
Expr status_ne(std::int32_t status);
Expr created_at_lt(std::int64_t at);
Expr id_lt(std::string id);
Expr expires_at_lt(std::int64_t at);
Expr scheduled_at_le(std::int64_t at);
Expr created_at_le(std::int64_t at);
Expr created_at_ge(std::int64_t at);
Expr error_like(std::string pattern);
Expr metadata_like(std::string pattern);
// ((jobs.started_at + jobs.timeout_ms) < ?)
Expr timeout_deadline_before(std::int64_t now);
Expr namespace_is_null();
Expr expires_at_is_not_null();
Expr started_at_is_not_null();
Expr subscription_name_is_not_null();
Expr id_in(std::vector<std::string> ids);
Expr status_in(std::vector<std::int32_t> statuses);

// Fixed conjunctions (left-nested ANDs).
Expr id_eq_and_status_eq(std::string id, std::int32_t status);
Expr queue_eq_and_status_eq(std::string queue, std::int32_t status);
Expr queue_status_due(std::string queue, std::int32_t status,
                      std::int64_t now);
Expr debounce_key_eq_and_status_eq(std::string key, std::int32_t status);
Expr queue_eq_and_namespace_eq(std::string queue, std::string ns);
Expr status_eq_and_queue_eq(std::int32_t status, std::string queue);
Expr status_eq_and_task_name_eq(std::int32_t status, std::string task_name);
Expr task_name_eq_and_status_eq(std::string task_name, std::int32_t status);
Expr status_eq_and_expired_before(std::int32_t status, std::int64_t now);
Expr status_eq_and_timed_out_before(std::int32_t status, std::int64_t now);
Expr unique_key_eq_and_status_in(std::string key,
                                 std::vector<std::int32_t> statuses);
Expr id_in_and_status_eq(std::vector<std::string> ids, std::int32_t status);
Expr id_in_and_status_ne(std::vector<std::string> ids, std::int32_t status);
Expr subscription_name_is_not_null_and_status_eq(std::int32_t status);
Expr subscription_name_is_not_null_and_status_in(
    std::vector<std::int32_t> statuses);
// (jobs.created_at < ?) OR ((jobs.created_at = ?) AND (jobs.id < ?)):
// strictly after the cursor in created_at DESC, id DESC order.
Expr after_created_at_id(std::int64_t created_at, std::string id);

// Namespace step of the chains: "= ?" with a namespace, IS NULL without.
Expr namespace_eq_or_null(const std::optional<std::string>& ns);

// Orderings.
std::vector<OrderTerm> order_by_priority_desc_scheduled_at_asc_id_asc();
std::vector<OrderTerm> order_by_priority_desc_scheduled_at_desc_id_desc();
std::vector<OrderTerm> order_by_created_at_asc_id_asc();
std::vector<OrderTerm> order_by_created_at_desc();
std::vector<OrderTerm> order_by_created_at_desc_id_desc();

}  // namespace tovrin::sql::jobs
