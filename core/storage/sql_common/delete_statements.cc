// SPDX-License-Identifier: Apache-2.0
// The DELETE statements. Each one writes "DELETE FROM table WHERE " and its
// fixed filter through the statement writer; the claim purge, which needs a
// correlated test on `jobs`, is written with the writer's primitive appends.

#include "core/storage/sql_common/delete_statements.h"

#include <utility>

#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql {

using detail::col;
using detail::text_eq;

namespace {

// Takes ownership of the filter and renders text and binds together for one dialect. All the
// deletes below end here except the claim purge, which writes its own text.
Statement delete_where(Dialect dialect, std::string_view table, Expr where) {
  return render(Delete{.table = table, .where = std::move(where)}, dialect);
}

// The whole set travels as one array value, and rendering decides how many binds it becomes. On
// SQLite three ids are three binds, so a very large set can run into that database's limit on
// bound parameters. An empty set matches no row unless `negated` is true, when it matches every
// row.
Expr in_set(std::string_view table, std::string_view column, IdSet ids,
            bool negated = false) {
  return Expr::in_set(col(table, column), SqlValue::text_array(std::move(ids)),
                      negated);
}

// One equality test with one bind. How many rows go depends on the column: a primary key removes
// at most one, a job id or task name can remove many.
Statement by_text(Dialect dialect, std::string_view table,
                  std::string_view column, std::string v) {
  return delete_where(dialect, table, text_eq(table, column, std::move(v)));
}

// Membership is tested per row, so a repeated id changes nothing and an id without a row is simply
// not found.
Statement by_set(Dialect dialect, std::string_view table,
                 std::string_view column, IdSet ids) {
  return delete_where(dialect, table, in_set(table, column, std::move(ids)));
}

// The column stands on the left: with kLt and 1000, a row at 999 matches and a row at 1000 does
// not. A NULL column matches under no operator.
Expr bigint_cmp(std::string_view table, std::string_view column, CompareOp op,
                std::int64_t v) {
  return Expr::compare(col(table, column), op,
                       Expr::value(SqlValue::bigint(v)));
}

}  // namespace

// Names only the jobs table. Rows elsewhere that carry the job's id, such as steps, claims and
// errors, have statements of their own below.
Statement jobs::delete_by_id(Dialect dialect, std::string id) {
  return by_text(dialect, "jobs", "id", std::move(id));
}

Statement jobs::delete_id_in(Dialect dialect, IdSet ids) {
  return by_set(dialect, "jobs", "id", std::move(ids));
}

Statement job_steps::delete_job_id_in(Dialect dialect, IdSet job_ids) {
  return by_set(dialect, "job_steps", "job_id", std::move(job_ids));
}

Statement execution_claims::delete_job_id_in(Dialect dialect, IdSet job_ids) {
  return by_set(dialect, "execution_claims", "job_id", std::move(job_ids));
}

Statement job_steps::delete_by_job_id(Dialect dialect, std::string job_id) {
  return by_text(dialect, "job_steps", "job_id", std::move(job_id));
}

Statement execution_claims::delete_by_job_id(Dialect dialect,
                                             std::string job_id) {
  return by_text(dialect, "execution_claims", "job_id", std::move(job_id));
}

// A claim whose job row no longer exists also passes NOT EXISTS and is removed. With cutoff 1000,
// a claim made at 900 stays while its job has status 1, and goes if the job has another status or
// is gone; a claim made at 1000 stays in any case.
Statement execution_claims::delete_claimed_at_before(Dialect dialect,
                                                     std::int64_t cutoff) {
  // DELETE FROM execution_claims WHERE ((execution_claims.claimed_at < ?)
  //   AND NOT EXISTS (SELECT 1 FROM jobs WHERE ((jobs.id =
  //   execution_claims.job_id) AND (jobs.status = ?))))
  Statement st(dialect);
  st.append("DELETE FROM ");
  st.identifier("execution_claims");
  st.append(" WHERE (");
  // The pieces are written in the order of the SQL text, so the cutoff is bound before the status.
  // Moving one of these writes changes which placeholder each value belongs to.
  bigint_cmp("execution_claims", "claimed_at", CompareOp::kLt, cutoff).write(st);
  st.append(" AND NOT EXISTS (SELECT 1 FROM ");
  st.identifier("jobs");
  st.append(" WHERE (");
  // Compares two columns and binds nothing; this ties the subquery to the claim row under test.
  // Without it, one running job anywhere would keep every stale claim.
  eq(col("jobs", "id"), col("execution_claims", "job_id")).write(st);
  st.append(" AND ");
  // Status 1 is Running.
  eq(col("jobs", "status"), Expr::value(SqlValue::integer(1))).write(st);
  // Closes the inner WHERE group, the EXISTS subquery and the outer WHERE group, in that order.
  st.append(")))");
  return st;
}

Statement job_errors::delete_id_in(Dialect dialect, IdSet ids) {
  return by_set(dialect, "job_errors", "id", std::move(ids));
}
Statement job_errors::delete_job_id_in(Dialect dialect, IdSet job_ids) {
  return by_set(dialect, "job_errors", "job_id", std::move(job_ids));
}

Statement task_metrics::delete_id_in(Dialect dialect, IdSet ids) {
  return by_set(dialect, "task_metrics", "id", std::move(ids));
}
Statement task_metrics::delete_job_id_in(Dialect dialect, IdSet job_ids) {
  return by_set(dialect, "task_metrics", "job_id", std::move(job_ids));
}

Statement task_logs::delete_id_in(Dialect dialect, IdSet ids) {
  return by_set(dialect, "task_logs", "id", std::move(ids));
}
Statement task_logs::delete_job_id_in(Dialect dialect, IdSet job_ids) {
  return by_set(dialect, "task_logs", "job_id", std::move(job_ids));
}

Statement replay_history::delete_original_job_id_in(Dialect dialect,
                                                    IdSet job_ids) {
  return by_set(dialect, "replay_history", "original_job_id",
                std::move(job_ids));
}

Statement archived_jobs::delete_id_in(Dialect dialect, IdSet ids) {
  return by_set(dialect, "archived_jobs", "id", std::move(ids));
}

Statement job_dependencies::delete_touching_jobs(Dialect dialect,
                                                 IdSet job_ids) {
  // Each membership test consumes its set, so the second needs a copy made before the first is
  // moved away. On SQLite three job ids therefore become six binds.
  IdSet again = job_ids;
  // Either end is enough: an edge goes even when the job at its other end is not in the set.
  return delete_where(
      dialect, "job_dependencies",
      Expr::either(in_set("job_dependencies", "job_id", std::move(job_ids)),
                   in_set("job_dependencies", "depends_on_job_id",
                          std::move(again))));
}

Statement dead_letter::delete_id_in(Dialect dialect, IdSet ids) {
  return by_set(dialect, "dead_letter", "id", std::move(ids));
}
Statement dead_letter::delete_by_id(Dialect dialect, std::string id) {
  return by_text(dialect, "dead_letter", "id", std::move(id));
}
// There is no namespace test, so dead letters of this task go in every namespace.
Statement dead_letter::delete_by_task_name(Dialect dialect,
                                           std::string task_name) {
  return by_text(dialect, "dead_letter", "task_name", std::move(task_name));
}
// An absent `ns` adds no test, whereas an empty string is a real value and adds namespace = ''.
// Rows whose namespace is NULL do not match that.
Statement dead_letter::delete_filtered(Dialect dialect, std::string id,
                                       const std::optional<std::string>& ns) {
  // The id test seeds the chain, so it holds a term even without a namespace and the result of
  // take() can be dereferenced below.
  Chain filter(text_eq("dead_letter", "id", std::move(id)));
  if (ns) filter.add(text_eq("dead_letter", "namespace", *ns));
  return delete_where(dialect, "dead_letter", *std::move(filter).take());
}

Statement queue_state::delete_by_queue_name(Dialect dialect,
                                            std::string queue_name) {
  return by_text(dialect, "queue_state", "queue_name", std::move(queue_name));
}

Statement periodic_tasks::delete_by_name(Dialect dialect, std::string name) {
  return by_text(dialect, "periodic_tasks", "name", std::move(name));
}

Statement dashboard_settings::delete_by_key(Dialect dialect, std::string key) {
  return by_text(dialect, "dashboard_settings", "key", std::move(key));
}

// Name and owner are tested in the same statement, so a lock that has passed to another owner in
// the meantime is left alone and no row is removed.
Statement distributed_locks::delete_by_lock_name_and_owner(
    Dialect dialect, std::string lock_name, std::string owner_id) {
  return delete_where(
      dialect, "distributed_locks",
      Expr::both(text_eq("distributed_locks", "lock_name", std::move(lock_name)),
                 text_eq("distributed_locks", "owner_id", std::move(owner_id))));
}

// The bound is inclusive, unlike the strict cutoffs of the other purges: a lock expiring at 1000
// is removed when `now` is 1000.
Statement distributed_locks::delete_expires_at_until(Dialect dialect,
                                                     std::int64_t now) {
  return delete_where(
      dialect, "distributed_locks",
      bigint_cmp("distributed_locks", "expires_at", CompareOp::kLe, now));
}

// Removes the worker whatever its last heartbeat; the next statement is the one that tests for
// staleness.
Statement workers::delete_by_worker_id(Dialect dialect, std::string worker_id) {
  return by_text(dialect, "workers", "worker_id", std::move(worker_id));
}

// The heartbeat is tested again at deletion. With cutoff 500, a worker picked at heartbeat 400
// that reports at 600 before this runs keeps its row and is not returned.
Statement workers::delete_ids_in_with_heartbeat_before(Dialect dialect,
                                                       IdSet worker_ids,
                                                       std::int64_t cutoff) {
  Statement st = delete_where(
      dialect, "workers",
      Expr::both(in_set("workers", "worker_id", std::move(worker_ids)),
                 bigint_cmp("workers", "last_heartbeat", CompareOp::kLt,
                            cutoff)));
  // Appended to the finished DELETE, so it must come after the whole filter. It adds no bind, and
  // the statement now yields rows that the caller has to read.
  st.append(" RETURNING ");
  write_list(st, {col("workers", "worker_id")});
  return st;
}

// Leaves topic_heads alone, so a topic's newest id outlives its message and cursors standing on it
// remain valid.
Statement topic_messages::delete_id_in(Dialect dialect, IdSet ids) {
  return by_set(dialect, "topic_messages", "id", std::move(ids));
}

// The message id alone is enough, as it is the primary key of topic_messages; the deliveries of
// all subscriptions to that message go together.
Statement topic_deliveries::delete_message_id_in(Dialect dialect,
                                                 IdSet message_ids) {
  return by_set(dialect, "topic_deliveries", "message_id",
                std::move(message_ids));
}

Statement topic_subscriptions::delete_by_topic_and_subscription_name(
    Dialect dialect, std::string topic, std::string subscription_name) {
  return delete_where(
      dialect, "topic_subscriptions",
      Expr::both(text_eq("topic_subscriptions", "topic", std::move(topic)),
                 text_eq("topic_subscriptions", "subscription_name",
                         std::move(subscription_name))));
}

// With live set {w1} and cutoff 1000, a subscription of w2 created at 900 goes. One owned by w1,
// one without an owner, and one of w2 created at 1000 all stay.
Statement topic_subscriptions::delete_orphaned_owned_before(
    Dialect dialect, IdSet live_workers, std::int64_t cutoff) {
  constexpr std::string_view t = "topic_subscriptions";
  // The NOT NULL test matters when the live set is empty: the negated membership is then true for
  // every row and would take in subscriptions without an owner.
  return delete_where(
      dialect, t,
      Expr::both(Expr::both(Expr::is_not_null(col(t, "owner_worker_id")),
                            in_set(t, "owner_worker_id",
                                   std::move(live_workers), true)),
                 bigint_cmp(t, "created_at", CompareOp::kLt, cutoff)));
}

}  // namespace tovrin::sql
