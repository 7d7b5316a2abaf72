// SPDX-License-Identifier: Apache-2.0
// Statement lists of "0001_initial". The same list serves a new database (the
// CREATE TABLE statements make every table, and 19 of the legacy ADD COLUMN
// statements meet columns that exist already) and an older one whose tables
// exist with fewer columns (CREATE TABLE IF NOT EXISTS leaves them alone and
// the legacy step completes them).
#include "core/storage/sql_common/m0001_initial.h"

#include <array>

#include "core/storage/sql_common/schema.h"

namespace tovrin::storage::migrations::m0001_initial {

namespace {

using T = ColumnType;

// Holds the first schema as constant tables and renders it into an ordered list of SQL statements.
// The column arrays feed the table list, the legacy list adds columns one at a time, and the index
// list comes last because some indexes use columns that only the legacy step adds. Data fixes
// close the list. The order in this array matters beyond `jobs`: `archived_jobs` is made from its
// first 22 entries, so a column inserted before `has_deps` shifts what the archive gets.
constexpr ColumnDef kJobs[] = {
    {"id", T::kText, true, {}, true},
    {"queue", T::kText, true, "'default'"},
    {"task_name", T::kText, true},
    {"payload", T::kBytes, true},
    {"status", T::kInt, true, "0"},
    {"priority", T::kInt, true, "0"},
    {"created_at", T::kBigInt, true},
    {"scheduled_at", T::kBigInt, true},
    {"started_at", T::kBigInt},
    {"completed_at", T::kBigInt},
    {"retry_count", T::kInt, true, "0"},
    {"max_retries", T::kInt, true, "3"},
    {"result", T::kBytes},
    {"error", T::kText},
    {"timeout_ms", T::kBigInt, true, "300000"},
    {"unique_key", T::kText},
    {"progress", T::kInt},
    {"metadata", T::kText},
    {"notes", T::kText},
    {"cancel_requested", T::kInt, true, "0"},
    {"expires_at", T::kBigInt},
    {"result_ttl_ms", T::kBigInt},
    {"has_deps", T::kBool, true, "FALSE"},
};

// A dead letter has its own id beside `original_job_id`, and nothing here makes the latter unique,
// so one job may have several entries. `retry_count` has no default and must be given by each
// insert.
constexpr ColumnDef kDeadLetter[] = {
    {"id", T::kText, true, {}, true},
    {"original_job_id", T::kText, true},
    {"queue", T::kText, true},
    {"task_name", T::kText, true},
    {"payload", T::kBytes, true},
    {"error", T::kText},
    {"retry_count", T::kInt, true},
    {"failed_at", T::kBigInt, true},
    {"metadata", T::kText},
    {"notes", T::kText},
    {"priority", T::kInt, true, "0"},
    {"max_retries", T::kInt, true, "3"},
    {"timeout_ms", T::kBigInt, true, "300000"},
    {"result_ttl_ms", T::kBigInt},
};

// Token counts and the rate are floating point, so a bucket can hold a fraction of a token between
// refills.
constexpr ColumnDef kRateLimits[] = {
    {"key", T::kText, true, {}, true},
    {"tokens", T::kDouble, true},
    {"max_tokens", T::kDouble, true},
    {"refill_rate", T::kDouble, true},
    {"last_refill", T::kBigInt, true},
};

// Keyed by `name`, not `task_name`, so one task can have several schedules. `next_run` is
// required, while `last_run` may be absent.
constexpr ColumnDef kPeriodicTasks[] = {
    {"name", T::kText, true, {}, true},
    {"task_name", T::kText, true},
    {"cron_expr", T::kText, true},
    {"args", T::kBytes},
    {"kwargs", T::kBytes},
    {"queue", T::kText, true, "'default'"},
    {"enabled", T::kBool, true, "TRUE"},
    {"last_run", T::kBigInt},
    {"next_run", T::kBigInt, true},
};

// `job_id` is indexed but not unique, which lets a job keep one row for each failed attempt.
constexpr ColumnDef kJobErrors[] = {
    {"id", T::kText, true, {}, true},
    {"job_id", T::kText, true},
    {"attempt", T::kInt, true},
    {"error", T::kText, true},
    {"failed_at", T::kBigInt, true},
};

// One row is one edge: a job that waits for two others has two rows with the same `job_id`. Both
// ends are indexed, so edges can be followed in either direction. The `has_deps` update at the end
// of the migration reads the `job_id` side.
constexpr ColumnDef kJobDependencies[] = {
    {"id", T::kText, true, {}, true},
    {"job_id", T::kText, true},
    {"depends_on_job_id", T::kText, true},
};

constexpr ColumnDef kTaskMetrics[] = {
    {"id", T::kText, true, {}, true},
    {"task_name", T::kText, true},
    {"job_id", T::kText, true},
    {"wall_time_ns", T::kBigInt, true},
    {"memory_bytes", T::kBigInt, true, "0"},
    {"succeeded", T::kBool, true, "TRUE"},
    {"recorded_at", T::kBigInt, true},
};

constexpr ColumnDef kReplayHistory[] = {
    {"id", T::kText, true, {}, true},
    {"original_job_id", T::kText, true},
    {"replay_job_id", T::kText, true},
    {"replayed_at", T::kBigInt, true},
    {"original_result", T::kBytes},
    {"replay_result", T::kBytes},
    {"original_error", T::kText},
    {"replay_error", T::kText},
};

constexpr ColumnDef kTaskLogs[] = {
    {"id", T::kText, true, {}, true},
    {"job_id", T::kText, true},
    {"task_name", T::kText, true},
    {"level", T::kText, true, "'info'"},
    {"message", T::kText, true},
    {"extra", T::kText},
    {"logged_at", T::kBigInt, true},
};

// The five `half_open_` columns from `half_open_max_probes` on appear again in the legacy list.
// Their types and defaults must agree in both places, or new and upgraded databases would differ.
constexpr ColumnDef kCircuitBreakers[] = {
    {"task_name", T::kText, true, {}, true},
    {"state", T::kInt, true, "0"},
    {"failure_count", T::kInt, true, "0"},
    {"last_failure_at", T::kBigInt},
    {"opened_at", T::kBigInt},
    {"half_open_at", T::kBigInt},
    {"threshold", T::kInt, true, "5"},
    {"window_ms", T::kBigInt, true, "60000"},
    {"cooldown_ms", T::kBigInt, true, "300000"},
    {"half_open_max_probes", T::kInt, true, "5"},
    {"half_open_success_rate", T::kDouble, true, "0.8"},
    {"half_open_probe_count", T::kInt, true, "0"},
    {"half_open_success_count", T::kInt, true, "0"},
    {"half_open_failure_count", T::kInt, true, "0"},
};

// Only four columns are made here. The legacy step adds eight more, from `tags` to `pool_type`, on
// new databases too.
constexpr ColumnDef kWorkers[] = {
    {"worker_id", T::kText, true, {}, true},
    {"last_heartbeat", T::kBigInt, true},
    {"queues", T::kText, true, "'default'"},
    {"status", T::kText, true, "'active'"},
};

constexpr ColumnDef kQueueState[] = {
    {"queue_name", T::kText, true, {}, true},
    {"paused", T::kBool, true, "FALSE"},
    {"paused_at", T::kBigInt},
};

// Columns 1 to 22 of `jobs`: everything but `has_deps`.
constexpr std::span<const ColumnDef> kArchivedJobs{kJobs, 22};

// The lock name is the key, so a lock has at most one row and therefore one owner at a time.
constexpr ColumnDef kDistributedLocks[] = {
    {"lock_name", T::kText, true, {}, true},
    {"owner_id", T::kText, true},
    {"acquired_at", T::kBigInt, true},
    {"expires_at", T::kBigInt, true},
};

// With `job_id` as the key, a second claim row for the same job conflicts until the first is
// removed.
constexpr ColumnDef kExecutionClaims[] = {
    {"job_id", T::kText, true, {}, true},
    {"worker_id", T::kText, true},
    {"claimed_at", T::kBigInt, true},
};

constexpr ColumnDef kDashboardSettings[] = {
    {"key", T::kText, true, {}, true},
    {"value", T::kText, true},
    {"updated_at", T::kBigInt, true},
};

// No single column is marked as the key, because the key spans two columns and is given with the
// table. The last three columns have no default, so a value that was not set stays NULL and can be
// told from a chosen one.
constexpr ColumnDef kTopicSubscriptions[] = {
    {"topic", T::kText, true},
    {"subscription_name", T::kText, true},
    {"task_name", T::kText, true},
    {"queue", T::kText, true, "'default'"},
    {"active", T::kBool, true, "TRUE"},
    {"durable", T::kBool, true, "TRUE"},
    {"owner_worker_id", T::kText},
    {"created_at", T::kBigInt, true},
    {"priority", T::kInt},
    {"max_retries", T::kInt},
    {"timeout_ms", T::kBigInt},
};
// A topic can have many subscriptions and a subscription name can recur under another topic; only
// the pair must be unique.
constexpr std::string_view kTopicSubscriptionsKey[] = {"topic",
                                                       "subscription_name"};

// Each entry becomes one CREATE TABLE, in this order. Only `topic_subscriptions` passes a separate
// key list.
constexpr TableDef kTables[] = {
    {"jobs", kJobs},
    {"dead_letter", kDeadLetter},
    {"rate_limits", kRateLimits},
    {"periodic_tasks", kPeriodicTasks},
    {"job_errors", kJobErrors},
    {"job_dependencies", kJobDependencies},
    {"task_metrics", kTaskMetrics},
    {"replay_history", kReplayHistory},
    {"task_logs", kTaskLogs},
    {"circuit_breakers", kCircuitBreakers},
    {"workers", kWorkers},
    {"queue_state", kQueueState},
    {"archived_jobs", kArchivedJobs},
    {"distributed_locks", kDistributedLocks},
    {"execution_claims", kExecutionClaims},
    {"dashboard_settings", kDashboardSettings},
    {"topic_subscriptions", kTopicSubscriptions, kTopicSubscriptionsKey},
};

// Pairs a table name with one column to add to it. The table must be among those created before,
// since the step only alters.
struct LegacyColumn {
  std::string_view table;
  ColumnDef column;
};

// The 36 entries are the 19 repeated columns and 17 that no table definition above has, such as
// `namespace` and `topic`. Removing one of those 17 would leave it out of new databases as well. A
// required column needs a default here, because existing rows must get a value when it is added.
constexpr LegacyColumn kLegacyColumns[] = {
    {"jobs", {"cancel_requested", T::kInt, true, "0"}},
    {"jobs", {"expires_at", T::kBigInt}},
    {"jobs", {"result_ttl_ms", T::kBigInt}},
    {"dead_letter", {"priority", T::kInt, true, "0"}},
    {"dead_letter", {"max_retries", T::kInt, true, "3"}},
    {"dead_letter", {"timeout_ms", T::kBigInt, true, "300000"}},
    {"dead_letter", {"result_ttl_ms", T::kBigInt}},
    {"workers", {"tags", T::kText}},
    {"workers", {"resources", T::kText}},
    {"workers", {"resource_health", T::kText}},
    {"workers", {"threads", T::kInt, true, "0"}},
    {"workers", {"started_at", T::kBigInt}},
    {"workers", {"hostname", T::kText}},
    {"workers", {"pid", T::kInt}},
    {"workers", {"pool_type", T::kText}},
    {"periodic_tasks", {"timezone", T::kText}},
    {"jobs", {"namespace", T::kText}},
    {"circuit_breakers", {"half_open_max_probes", T::kInt, true, "5"}},
    {"circuit_breakers", {"half_open_success_rate", T::kDouble, true, "0.8"}},
    {"circuit_breakers", {"half_open_probe_count", T::kInt, true, "0"}},
    {"circuit_breakers", {"half_open_success_count", T::kInt, true, "0"}},
    {"circuit_breakers", {"half_open_failure_count", T::kInt, true, "0"}},
    {"dead_letter", {"namespace", T::kText}},
    {"archived_jobs", {"namespace", T::kText}},
    {"jobs", {"notes", T::kText}},
    {"dead_letter", {"notes", T::kText}},
    {"archived_jobs", {"notes", T::kText}},
    {"jobs", {"has_deps", T::kBool, true, "FALSE"}},
    {"dead_letter", {"dlq_retry_count", T::kInt, true, "0"}},
    {"topic_subscriptions", {"priority", T::kInt}},
    {"topic_subscriptions", {"max_retries", T::kInt}},
    {"topic_subscriptions", {"timeout_ms", T::kBigInt}},
    {"jobs", {"topic", T::kText}},
    {"jobs", {"subscription_name", T::kText}},
    {"dead_letter", {"topic", T::kText}},
    {"dead_letter", {"subscription_name", T::kText}},
};

// The extra braces in the values below are for the std::array, the array inside it and each
// IndexColumn.
template <std::size_t N>
using Cols = std::array<IndexColumn, N>;

// `queue` and `status` come first because dequeuing fixes both to one value; priority and time
// then order the rows within that group.
constexpr Cols<4> kDequeueCols{{{"queue"},
                                {"status"},
                                {"priority", true},
                                {"scheduled_at"}}};
// Several of these lists serve more than one table. `kJobId`, for example, is used for job errors,
// dependencies and task logs, so changing a list changes each index that names it.
constexpr Cols<1> kStatus{{{"status"}}};
constexpr Cols<1> kUniqueKey{{{"unique_key"}}};
constexpr Cols<1> kJobId{{{"job_id"}}};
constexpr Cols<1> kDependsOn{{{"depends_on_job_id"}}};
constexpr Cols<1> kTaskName{{{"task_name"}}};
constexpr Cols<1> kRecordedAt{{{"recorded_at"}}};
constexpr Cols<1> kOriginalJobId{{{"original_job_id"}}};
constexpr Cols<1> kLoggedAt{{{"logged_at"}}};
constexpr Cols<1> kCompletedAt{{{"completed_at"}}};
constexpr Cols<2> kQueueStatus{{{"queue"}, {"status"}}};
constexpr Cols<1> kExpiresAt{{{"expires_at"}}};
constexpr Cols<1> kClaimedAt{{{"claimed_at"}}};
constexpr Cols<1> kFailedAt{{{"failed_at"}}};
constexpr Cols<2> kTaskStatus{{{"task_name"}, {"status"}}};
constexpr Cols<1> kNamespace{{{"namespace"}}};
constexpr Cols<1> kCreatedAt{{{"created_at"}}};
constexpr Cols<1> kOwner{{{"owner_worker_id"}}};
// Starts with the same two columns as `kSub` and adds the status, so jobs of one subscription can
// be grouped by status from the index.
constexpr Cols<3> kSubStatus{{{"topic"}, {"subscription_name"}, {"status"}}};
constexpr Cols<2> kSub{{{"topic"}, {"subscription_name"}}};

constexpr std::string_view kSubNotNull = "\"subscription_name\" IS NOT NULL";

// The unique index on `unique_key` covers only statuses 0 and 1, Pending and Running. A second
// live job with the same key is refused, but the key is free again once the holder leaves those
// states. The name `idx_task_logs_recorded` stands for an index over `logged_at`.
constexpr IndexDef kIndexes[] = {
    {"idx_jobs_dequeue", "jobs", kDequeueCols},
    {"idx_jobs_status", "jobs", kStatus},
    {"idx_jobs_unique_key", "jobs", kUniqueKey, true,
     "\"unique_key\" IS NOT NULL AND \"status\" IN (0, 1)"},
    {"idx_job_errors_job_id", "job_errors", kJobId},
    {"idx_job_deps_job_id", "job_dependencies", kJobId},
    {"idx_job_deps_depends_on", "job_dependencies", kDependsOn},
    {"idx_task_metrics_task_name", "task_metrics", kTaskName},
    {"idx_task_metrics_recorded_at", "task_metrics", kRecordedAt},
    {"idx_replay_original", "replay_history", kOriginalJobId},
    {"idx_task_logs_job_id", "task_logs", kJobId},
    {"idx_task_logs_recorded", "task_logs", kLoggedAt},
    {"idx_archived_jobs_completed", "archived_jobs", kCompletedAt},
    {"idx_archived_jobs_status", "archived_jobs", kStatus},
    {"idx_archived_jobs_queue_status", "archived_jobs", kQueueStatus},
    {"idx_distributed_locks_expires", "distributed_locks", kExpiresAt},
    {"idx_execution_claims_claimed", "execution_claims", kClaimedAt},
    {"idx_dead_letter_failed_at", "dead_letter", kFailedAt},
    {"idx_dead_letter_task", "dead_letter", kTaskName},
    {"idx_jobs_task_status", "jobs", kTaskStatus},
    {"idx_jobs_expires_at", "jobs", kExpiresAt, false,
     "\"expires_at\" IS NOT NULL"},
    {"idx_jobs_namespace", "jobs", kNamespace, false,
     "\"namespace\" IS NOT NULL"},
    {"idx_archived_jobs_created_at", "archived_jobs", kCreatedAt},
    {"idx_archived_jobs_namespace", "archived_jobs", kNamespace},
    {"idx_topic_subs_owner", "topic_subscriptions", kOwner, false,
     "\"owner_worker_id\" IS NOT NULL"},
    {"idx_jobs_subscription_status", "jobs", kSubStatus, false, kSubNotNull},
    {"idx_dead_letter_subscription", "dead_letter", kSub, false, kSubNotNull},
};

}  // namespace

void create_tables(bool is_postgres, std::vector<MigrationStatement>& out) {
  for (const TableDef& t : kTables) {
    out.push_back(strict(create_table_sql(t, is_postgres)));
  }
}

// Unlike the creates, these statements are not wrapped in strict(), since an ADD COLUMN may name a
// column that the table already has.
void add_legacy_columns(bool is_postgres,
                        std::vector<MigrationStatement>& out) {
  for (const LegacyColumn& l : kLegacyColumns) {
    out.push_back(alter_add_column_sql(l.table, l.column, is_postgres));
  }
}

// The dialect is ignored because the index SQL is the same for both; the parameter keeps the
// signature in line with the other steps.
void create_indexes(bool /*is_postgres*/,
                    std::vector<MigrationStatement>& out) {
  for (const IndexDef& i : kIndexes) out.push_back(strict(create_index_sql(i)));
}

// A condition that is true for a job with at least one dependency row. It serves both as the new
// value and in the comparison that picks the rows, so the two cannot drift apart.
std::string jobs_with_dependencies_subquery() {
  return "\"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\")";
}

std::vector<MigrationStatement> up(bool is_postgres) {
  std::vector<MigrationStatement> out;
  // 17 tables, 36 legacy columns, 26 indexes and the two closing statements make 81. This only
  // saves reallocation; a wrong number would not change the result.
  out.reserve(81);
  // Tables must exist before columns are added, and columns before the indexes that name them:
  // `idx_jobs_namespace` would fail without the legacy `namespace` column.
  create_tables(is_postgres, out);
  add_legacy_columns(is_postgres, out);
  create_indexes(is_postgres, out);
  // Pending jobs take `has_deps` from their dependency rows; the WHERE
  // leaves rows that already agree alone, so a second run changes nothing.
  const std::string deps = jobs_with_dependencies_subquery();
  // A Pending job with a dependency row and `has_deps` FALSE differs from the subquery and is set
  // to TRUE; on a second run both sides are TRUE and it is skipped. A TRUE without any dependency
  // row is likewise set back to FALSE. Jobs in other states keep what they have.
  out.push_back(update_sql(
      UpdateDef{"jobs", "has_deps", deps,
                "\"status\" = 0 AND \"has_deps\" <> (" + deps + ")"},
      is_postgres));
  // This list does not create the table, so a new database has none to drop; IF EXISTS lets the
  // statement pass there.
  out.push_back(strict("DROP TABLE IF EXISTS \"job_payloads\""));
  return out;
}

}  // namespace tovrin::storage::migrations::m0001_initial
