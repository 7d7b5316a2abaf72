// SPDX-License-Identifier: Apache-2.0
// Every DELETE statement of the relational backends, one function per
// statement, grouped by table. Each takes the values of its filter, so no
// statement can be built without one. Id sets are ordered lists of text:
// one array bind on PostgreSQL, one bind per element on SQLite ("1=0" for
// an empty set, "1=1" for an empty negated set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sql_common/statement.h"

namespace tovrin::sql {

using IdSet = std::vector<std::string>;

namespace jobs {
Statement delete_by_id(Dialect dialect, std::string id);
// Archiving a batch of completed jobs.
Statement delete_id_in(Dialect dialect, IdSet ids);
}  // namespace jobs

namespace job_steps {
Statement delete_by_job_id(Dialect dialect, std::string job_id);
Statement delete_job_id_in(Dialect dialect, IdSet job_ids);
}  // namespace job_steps

namespace execution_claims {
// Archiving a job, clearing a claim, requeue, retry and durable sleep.
Statement delete_by_job_id(Dialect dialect, std::string job_id);
Statement delete_job_id_in(Dialect dialect, IdSet job_ids);
// Stale claims older than `cutoff`, except those of a job that is still
// Running: a long job keeps the claim its fence is checked against.
Statement delete_claimed_at_before(Dialect dialect, std::int64_t cutoff);
}  // namespace execution_claims

namespace job_errors {
Statement delete_id_in(Dialect dialect, IdSet ids);
Statement delete_job_id_in(Dialect dialect, IdSet job_ids);
}  // namespace job_errors

namespace task_metrics {
Statement delete_id_in(Dialect dialect, IdSet ids);
Statement delete_job_id_in(Dialect dialect, IdSet job_ids);
}  // namespace task_metrics

namespace task_logs {
Statement delete_id_in(Dialect dialect, IdSet ids);
Statement delete_job_id_in(Dialect dialect, IdSet job_ids);
}  // namespace task_logs

namespace replay_history {
Statement delete_original_job_id_in(Dialect dialect, IdSet job_ids);
}  // namespace replay_history

namespace archived_jobs {
Statement delete_id_in(Dialect dialect, IdSet ids);
}  // namespace archived_jobs

namespace job_dependencies {
// Edges on both sides of the jobs: the set is bound once per test.
Statement delete_touching_jobs(Dialect dialect, IdSet job_ids);
}  // namespace job_dependencies

namespace dead_letter {
Statement delete_id_in(Dialect dialect, IdSet ids);
Statement delete_by_id(Dialect dialect, std::string id);
Statement delete_by_task_name(Dialect dialect, std::string task_name);
// By id, within a namespace when one is given (else in any namespace).
Statement delete_filtered(Dialect dialect, std::string id,
                          const std::optional<std::string>& ns);
}  // namespace dead_letter

namespace queue_state {
Statement delete_by_queue_name(Dialect dialect, std::string queue_name);
}  // namespace queue_state

namespace periodic_tasks {
Statement delete_by_name(Dialect dialect, std::string name);
}  // namespace periodic_tasks

namespace dashboard_settings {
Statement delete_by_key(Dialect dialect, std::string key);
}  // namespace dashboard_settings

namespace distributed_locks {
// Only the holder's row.
Statement delete_by_lock_name_and_owner(Dialect dialect, std::string lock_name,
                                        std::string owner_id);
// Locks whose expiry is at or before `now`.
Statement delete_expires_at_until(Dialect dialect, std::int64_t now);
}  // namespace distributed_locks

namespace workers {
Statement delete_by_worker_id(Dialect dialect, std::string worker_id);
// The stale workers of the set that are still stale at the cutoff, with
// RETURNING workers.worker_id: the caller reports exactly the rows removed,
// not a worker that sent a heartbeat after it was selected.
Statement delete_ids_in_with_heartbeat_before(Dialect dialect,
                                              IdSet worker_ids,
                                              std::int64_t cutoff);
}  // namespace workers

namespace topic_messages {
Statement delete_id_in(Dialect dialect, IdSet ids);
}  // namespace topic_messages

namespace topic_deliveries {
Statement delete_message_id_in(Dialect dialect, IdSet message_ids);
}  // namespace topic_deliveries

namespace topic_subscriptions {
Statement delete_by_topic_and_subscription_name(Dialect dialect,
                                                std::string topic,
                                                std::string subscription_name);
// Owned subscriptions whose owner is not among `live_workers` and that were
// created before the cutoff. An empty set matches every owned subscription:
// callers with no live worker must not run it.
Statement delete_orphaned_owned_before(Dialect dialect, IdSet live_workers,
                                       std::int64_t cutoff);
}  // namespace topic_subscriptions

}  // namespace tovrin::sql
