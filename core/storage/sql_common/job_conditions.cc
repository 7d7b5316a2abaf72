// SPDX-License-Identifier: Apache-2.0
// Condition pieces and orderings over `jobs`.

#include "core/storage/sql_common/job_conditions.h"

#include "core/storage/sql_common/job_columns.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::jobs {

namespace {

using detail::cmp;
using detail::i32;
using detail::i64;
using detail::txt;

}  // namespace

Expr id_eq(std::string id) { return cmp(column_id(), CompareOp::kEq, txt(std::move(id))); }
Expr queue_eq(std::string queue) { return cmp(column_queue(), CompareOp::kEq, txt(std::move(queue))); }
// Status codes are bound through i32 and timestamps through i64, so the two kinds of number keep
// separate widths.
Expr status_eq(std::int32_t status) { return cmp(column_status(), CompareOp::kEq, i32(status)); }
Expr namespace_eq(std::string ns) { return cmp(column_namespace(), CompareOp::kEq, txt(std::move(ns))); }
Expr task_name_eq(std::string t) { return cmp(column_task_name(), CompareOp::kEq, txt(std::move(t))); }
Expr unique_key_eq(std::string k) { return cmp(column_unique_key(), CompareOp::kEq, txt(std::move(k))); }
Expr debounce_key_eq(std::string k) { return cmp(column_debounce_key(), CompareOp::kEq, txt(std::move(k))); }
Expr created_at_eq(std::int64_t at) { return cmp(column_created_at(), CompareOp::kEq, i64(at)); }
// By SQL rules a row whose status is NULL does not satisfy this test either.
Expr status_ne(std::int32_t status) { return cmp(column_status(), CompareOp::kNe, i32(status)); }
Expr created_at_lt(std::int64_t at) { return cmp(column_created_at(), CompareOp::kLt, i64(at)); }
// Compares ids as text, not as numbers. It serves as the tie-break inside after_created_at_id.
Expr id_lt(std::string id) { return cmp(column_id(), CompareOp::kLt, txt(std::move(id))); }
Expr expires_at_lt(std::int64_t at) { return cmp(column_expires_at(), CompareOp::kLt, i64(at)); }
// Inclusive, so a job scheduled for exactly the given time already counts as due.
Expr scheduled_at_le(std::int64_t at) { return cmp(column_scheduled_at(), CompareOp::kLe, i64(at)); }
Expr created_at_le(std::int64_t at) { return cmp(column_created_at(), CompareOp::kLe, i64(at)); }
Expr created_at_ge(std::int64_t at) { return cmp(column_created_at(), CompareOp::kGe, i64(at)); }
// The pattern is passed on unchanged: % and _ in it act as wildcards, and without a % it has to
// match the whole text. A caller that wants a substring match must add the % signs itself.
Expr error_like(std::string p) { return cmp(column_error(), CompareOp::kLike, txt(std::move(p))); }
Expr metadata_like(std::string p) { return cmp(column_metadata(), CompareOp::kLike, txt(std::move(p))); }

Expr timeout_deadline_before(std::int64_t now) {
  // started_at + timeout_ms < now, written without the sum so a huge
  // timeout cannot overflow into a PostgreSQL error.
  return deadline_before(column_started_at(), column_timeout_ms(), now);
}

// Needed as a separate piece because in SQL a comparison with NULL using = is not true for any
// row.
Expr namespace_is_null() { return Expr::is_null(column_namespace()); }
Expr expires_at_is_not_null() { return Expr::is_not_null(column_expires_at()); }
Expr started_at_is_not_null() { return Expr::is_not_null(column_started_at()); }
Expr subscription_name_is_not_null() {
  return Expr::is_not_null(column_subscription_name());
}

// The whole id list travels as one array value of the set test instead of one comparison per id.
Expr id_in(std::vector<std::string> ids) {
  return Expr::in_set(column_id(), SqlValue::text_array(std::move(ids)));
}
Expr status_in(std::vector<std::int32_t> statuses) {
  return Expr::in_set(column_status(), SqlValue::int_array(std::move(statuses)));
}

Expr id_eq_and_status_eq(std::string id, std::int32_t status) {
  return Expr::both(id_eq(std::move(id)), status_eq(status));
}
Expr queue_eq_and_status_eq(std::string queue, std::int32_t status) {
  return Expr::both(queue_eq(std::move(queue)), status_eq(status));
}
// Extends the queue and status pair with the due test, giving ((queue AND status) AND scheduled_at
// <= now), with the values in that order.
Expr queue_status_due(std::string queue, std::int32_t status,
                      std::int64_t now) {
  return Expr::both(queue_eq_and_status_eq(std::move(queue), status),
                    scheduled_at_le(now));
}
Expr debounce_key_eq_and_status_eq(std::string key, std::int32_t status) {
  return Expr::both(debounce_key_eq(std::move(key)), status_eq(status));
}
Expr queue_eq_and_namespace_eq(std::string queue, std::string ns) {
  return Expr::both(queue_eq(std::move(queue)), namespace_eq(std::move(ns)));
}
// Selects the same rows as queue_eq_and_status_eq, but status is written and bound first. The
// order of the operands is part of the statement text, so the two are not interchangeable where
// text or bind order matters.
Expr status_eq_and_queue_eq(std::int32_t status, std::string queue) {
  return Expr::both(status_eq(status), queue_eq(std::move(queue)));
}
Expr status_eq_and_task_name_eq(std::int32_t status, std::string task_name) {
  return Expr::both(status_eq(status), task_name_eq(std::move(task_name)));
}
Expr task_name_eq_and_status_eq(std::string task_name, std::int32_t status) {
  return Expr::both(task_name_eq(std::move(task_name)), status_eq(status));
}
// Jobs without an expiry are excluded by the null test. The time test is strict: with now = 1000,
// a job expiring at 999 matches and one expiring at 1000 does not.
Expr status_eq_and_expired_before(std::int32_t status, std::int64_t now) {
  return Expr::both(Expr::both(status_eq(status), expires_at_is_not_null()),
                    expires_at_lt(now));
}
// A job that has not started has no deadline, so the null test on started_at comes before the
// deadline test. A job started at 1000 with a timeout of 500 matches from now = 1501 on, not at
// 1500.
Expr status_eq_and_timed_out_before(std::int32_t status, std::int64_t now) {
  return Expr::both(Expr::both(status_eq(status), started_at_is_not_null()),
                    timeout_deadline_before(now));
}
// Finds the jobs that hold a key while in one of the given states; the caller decides which states
// count.
Expr unique_key_eq_and_status_in(std::string key,
                                 std::vector<std::int32_t> statuses) {
  return Expr::both(unique_key_eq(std::move(key)),
                    status_in(std::move(statuses)));
}
Expr id_in_and_status_eq(std::vector<std::string> ids, std::int32_t status) {
  return Expr::both(id_in(std::move(ids)), status_eq(status));
}
Expr id_in_and_status_ne(std::vector<std::string> ids, std::int32_t status) {
  return Expr::both(id_in(std::move(ids)), status_ne(status));
}
Expr subscription_name_is_not_null_and_status_eq(std::int32_t status) {
  return Expr::both(subscription_name_is_not_null(), status_eq(status));
}
Expr subscription_name_is_not_null_and_status_in(
    std::vector<std::int32_t> statuses) {
  return Expr::both(subscription_name_is_not_null(),
                    status_in(std::move(statuses)));
}

// Keyset condition for the next page. After the cursor (100, "b"), rows (99, "z") and (100, "a")
// match, while (100, "b") and (100, "c") do not, so the cursor row is not repeated. created_at is
// bound twice, once for each branch. The listing must be sorted by
// order_by_created_at_desc_id_desc, or pages would skip or repeat rows.
Expr after_created_at_id(std::int64_t created_at, std::string id) {
  return Expr::either(created_at_lt(created_at),
                      Expr::both(created_at_eq(created_at), id_lt(std::move(id))));
}

// No namespace means the rows whose namespace is NULL, not the rows of every namespace.
Expr namespace_eq_or_null(const std::optional<std::string>& ns) {
  return ns ? namespace_eq(*ns) : namespace_is_null();
}

// The flag true means descending. Higher priority comes first, then the earliest scheduled time,
// and the id settles ties so that the order is repeatable.
std::vector<OrderTerm> order_by_priority_desc_scheduled_at_asc_id_asc() {
  return {{column_priority(), true}, {column_scheduled_at(), false},
          {column_id(), false}};
}
// Not the reverse of the ordering above: priority still descends, and only the scheduled time and
// the id change direction.
std::vector<OrderTerm> order_by_priority_desc_scheduled_at_desc_id_desc() {
  return {{column_priority(), true}, {column_scheduled_at(), true},
          {column_id(), true}};
}
std::vector<OrderTerm> order_by_created_at_asc_id_asc() {
  return {{column_created_at(), false}, {column_id(), false}};
}
// Rows with equal created_at come back in no fixed order, since there is no id term. Paging with
// after_created_at_id needs the ordering that includes the id.
std::vector<OrderTerm> order_by_created_at_desc() {
  return {{column_created_at(), true}};
}
std::vector<OrderTerm> order_by_created_at_desc_id_desc() {
  return {{column_created_at(), true}, {column_id(), true}};
}

}  // namespace tovrin::sql::jobs
