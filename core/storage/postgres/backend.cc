// SPDX-License-Identifier: Apache-2.0
// Opening the PostgreSQL backend, schema-bound checkout, the migration probe
// and run, and the settings store.
#include "core/storage/postgres/backend.h"

#include <chrono>
#include <cstdlib>

#include "core/clock.h"
#include "core/storage/postgres/migration_lock.h"
#include "core/storage/postgres/schema_name.h"
#include "core/storage/sql_common/runner.h"

namespace tovrin::storage::postgres {

// Opens a PostgreSQL backend over a shared connection pool, migrates its schema and stores
// settings. open() checks its arguments, builds the pool and, if asked, migrates. The methods that
// reach the database start at connection(), which checks a connection out and points it at the
// schema; the lease gives it back when it goes out of scope. run_migrations() must end its own
// lease before it archives, because archiving takes another. The job operations at the end share
// one storage error and touch no connection.
Result<PostgresBackend> PostgresBackend::open(const std::string& db_url,
                                              std::uint32_t pool_size,
                                              const std::string& schema,
                                              bool auto_migrate) {
  // The name later becomes part of SQL text in connection() and run_migrations(), so a bad one is
  // refused before a pool exists.
  TOVRIN_TRY(validate_schema_name(schema));
  if (pool_size == 0) {
    return CoreError::config("pool_size must be at least 1");
  }
  // Refuse a malformed string here, without libpq's parse message: that
  // message may quote the string, password and all.
  char* parse_error = nullptr;
  // libpq returns null for a string it cannot parse and may allocate a message as well; both are
  // the caller's to free, the message by PQfreemem. The null result decides, not the message,
  // because running out of memory gives null without one.
  PQconninfoOption* parsed = PQconninfoParse(db_url.c_str(), &parse_error);
  if (parse_error != nullptr) PQfreemem(parse_error);
  if (parsed == nullptr) {
    return CoreError::config("db_url is not a valid PostgreSQL connection URL");
  }
  // The parsed options serve as a check and are dropped; the pool connects with the URL itself.
  PQconninfoFree(parsed);

  PoolSettings settings;
  settings.max_size = pool_size;
  settings.checkout_timeout = std::chrono::seconds(10);
  settings.idle_timeout = std::chrono::seconds(300);
  settings.max_lifetime = std::chrono::seconds(1800);
  settings.retry_open = true;
  // The factory holds its own copy of the URL, since the pool can call it long after the reference
  // passed to open() has gone.
  auto pool = PgPool::create(
      settings, [db_url] { return PgConnection::connect(db_url); });
  // One connection is opened now, so that a wrong host or password fails open() instead of the
  // first operation.
  TOVRIN_TRY(pool->warm(1));
  PostgresBackend backend(schema, std::move(pool));
  // A failed migration fails open() as well, and the local backend is destroyed on the way out.
  if (auto_migrate) TOVRIN_TRY(backend.run_migrations());
  return backend;
}

// Sets the path at every checkout, because the factory in open() connects without one. The same
// SET shows whether the connection still works, so a dead one is found here and not in the
// caller's statement.
Result<PgLease> PostgresBackend::connection() const {
  // SET takes no bound parameters, so the name goes in as a quoted identifier. PostgreSQL accepts
  // a path naming a schema that does not exist yet, which lets run_migrations() get its connection
  // before it creates the schema.
  const std::string set_path = "SET search_path TO " + quote_identifier(schema_);
  // Every idle connection may have died; each failed attempt closes one, so
  // this ends after at most max_size + 1 checkouts.
  for (std::uint32_t attempt = 0;; ++attempt) {
    // A failed checkout returns at once; going round again is kept for connections that turn out
    // dead at the SET.
    TOVRIN_ASSIGN_OR_RETURN(PgLease lease, pool_->checkout());
    Status set = lease->exec(set_path);
    if (set.ok()) return lease;
    // A live connection goes back to the pool with the error; a dead one is
    // closed and the checkout tried again.
    if (lease->alive()) return std::move(set).error();
    // Without this the lease would hand the dead connection back to the pool, and a later checkout
    // could draw it again.
    lease.discard();
    // With a pool of 2, attempts 0 and 1 may each drop a dead connection and go round; a dead one
    // at attempt 2 returns its error, after three checkouts.
    if (attempt >= pool_->max_size()) return std::move(set).error();
  }
}

// While the schema does not exist, current_schema() is null, the comparison matches no table and
// the count is 0, so the answer is false and not an error. information_schema lists just the
// tables the connected role may access.
Result<bool> PostgresBackend::is_migrated() const {
  TOVRIN_ASSIGN_OR_RETURN(PgLease lease, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      PgResult res,
      lease->query("SELECT COUNT(*) AS count FROM information_schema.tables "
                   "WHERE table_schema = current_schema() AND table_name = "
                   "'schema_migrations'"));
  if (res.rows() == 0) return false;
  // The count is read as text and parsed in base 10; text without leading digits would parse as 0
  // and read as not migrated.
  return std::strtoll(res.text(0, res.column("count")).c_str(), nullptr, 10) > 0;
}

Result<MigrationReport> PostgresBackend::run_migrations() const {
  MigrationReport report;
  {
    // This scope ends the lock and the lease before archive_old_jobs() asks for a connection. With
    // a pool_size of 1, a lease still held here would leave that call waiting until the 10 s
    // checkout timeout. The lock is declared after the lease, so it is destroyed first, while the
    // connection is still held.
    TOVRIN_ASSIGN_OR_RETURN(PgLease lease, connection());
    // Held across CREATE SCHEMA too: two sessions creating one schema at
    // once collide on the catalogue's unique index.
    TOVRIN_ASSIGN_OR_RETURN(MigrationLock lock, MigrationLock::acquire(*lease));
    // The search path of this session already names the schema, so once it exists, unqualified
    // table names in the migrations resolve to it.
    TOVRIN_TRY(lease->exec("CREATE SCHEMA IF NOT EXISTS " +
                           quote_identifier(schema_)));
    // An error returns from here, so archiving runs after a complete migration run or not at all.
    TOVRIN_ASSIGN_OR_RETURN(
        report.applied,
        migrations::run_postgres(*lease, migrations::kCoreBookkeepingTable,
                                 migrations::core_migrations()));
  }
  // The count is the number of rows inserted into the archive. An error here fails the whole call
  // although the migrations have already been applied.
  TOVRIN_ASSIGN_OR_RETURN(report.archived_jobs, archive_old_jobs(kMaxMillis));
  return report;
}

Result<std::optional<std::string>> PostgresBackend::get_setting(
    std::string_view key) const {
  TOVRIN_ASSIGN_OR_RETURN(PgLease lease, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      PgResult res,
      lease->exec_params(
          "SELECT \"dashboard_settings\".\"key\", "
          "\"dashboard_settings\".\"value\", "
          "\"dashboard_settings\".\"updated_at\" FROM \"dashboard_settings\" "
          "WHERE (\"dashboard_settings\".\"key\" = $1) LIMIT $2",
          {PgParam::of_text(key), PgParam::of_int8(1)}));
  // A missing key is a success holding an empty optional; an error means that the lookup itself
  // failed.
  if (res.rows() == 0) return std::optional<std::string>();
  // Columns count from 0 in the order of the SELECT list: key, value, updated_at. Reordering that
  // list would change what is returned here.
  return std::optional<std::string>(res.text(0, 1));
}

Status PostgresBackend::set_setting(std::string_view key,
                                    std::string_view value) const {
  TOVRIN_ASSIGN_OR_RETURN(PgLease lease, connection());
  // One clock reading fills both $3 and $5, so an inserted row and an overwritten one are stamped
  // alike.
  const std::int64_t now = now_ms();
  // The upsert is a single statement, so no other session can slip in between a lookup and a
  // write; the last writer wins. The value is bound twice, as $2 for the insert and $4 for the
  // update, and the parameter list must keep that order.
  TOVRIN_TRY(lease->exec_params(
      "INSERT INTO \"dashboard_settings\" (\"key\", \"value\", "
      "\"updated_at\") VALUES ($1, $2, $3) ON CONFLICT (\"key\") DO UPDATE "
      "SET \"value\" = $4, \"updated_at\" = $5",
      {PgParam::of_text(key), PgParam::of_text(value), PgParam::of_int8(now),
       PgParam::of_text(value), PgParam::of_int8(now)}));
  return ok_status();
}

namespace {
// A CoreError converts both to a Status and to a Result of any value type, so one helper serves
// all the signatures below.
CoreError not_built() {
  return CoreError::storage("postgres job operations not built yet");
}
}  // namespace

Result<Job> PostgresBackend::enqueue(NewJob) const {
  return not_built();
}

Result<std::vector<Job>> PostgresBackend::enqueue_batch(std::vector<NewJob>) const {
  return not_built();
}

Result<std::pair<Job, bool>> PostgresBackend::enqueue_unique(NewJob) const {
  return not_built();
}

Result<std::vector<std::pair<Job, bool>>> PostgresBackend::enqueue_unique_batch(std::vector<NewJob>) const {
  return not_built();
}

Result<Job> PostgresBackend::enqueue_debounced(NewJob, const DebounceOptions&) const {
  return not_built();
}

Result<std::optional<Job>> PostgresBackend::get_job(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::vector<Job>> PostgresBackend::list_jobs_filtered(const JobFilter&, std::int64_t, std::int64_t) const {
  return not_built();
}

Result<std::vector<Job>> PostgresBackend::list_jobs_filtered_after(const JobFilter&, std::int64_t, const std::optional<JobCursor>&) const {
  return not_built();
}

Result<QueueStats> PostgresBackend::stats(const std::optional<std::string>&) const {
  return not_built();
}

Result<QueueStats> PostgresBackend::stats_by_queue(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::map<std::string, QueueStats>> PostgresBackend::stats_all_queues(const std::optional<std::string>&) const {
  return not_built();
}

Result<bool> PostgresBackend::is_cancel_requested(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::vector<std::string>> PostgresBackend::get_dependents(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::vector<std::string>> PostgresBackend::get_dependencies(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::optional<Job>> PostgresBackend::dequeue(const std::vector<std::string>&, std::int64_t, const std::optional<std::string>&, const LifoQueues&) const {
  return not_built();
}

Result<std::vector<Job>> PostgresBackend::dequeue_batch(const std::vector<std::string>&, std::int64_t, const std::optional<std::string>&, std::uint64_t, const LifoQueues&) const {
  return not_built();
}

Result<std::optional<std::int64_t>> PostgresBackend::claim_execution(const std::string&, const std::string&) const {
  return not_built();
}

Result<std::vector<std::optional<std::int64_t>>> PostgresBackend::claim_executions(const std::vector<std::string>&, const std::string&) const {
  return not_built();
}

Result<std::optional<std::int64_t>> PostgresBackend::reclaim_execution(const std::string&, const std::string&, const std::string&) const {
  return not_built();
}

Status PostgresBackend::clear_execution_claim(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::purge_execution_claims(std::int64_t) const {
  return not_built();
}

Result<bool> PostgresBackend::verify_execution_claim(const std::string&, const std::string&, std::int32_t, std::optional<std::int64_t>, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::vector<StepRecord>> PostgresBackend::load_steps(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<bool> PostgresBackend::commit_step(const StepToCommit&, const std::string&, std::int32_t, std::optional<std::int64_t>, const StepLimits&, const std::optional<std::string>&) const {
  return not_built();
}

Result<SleepOutcome> PostgresBackend::commit_sleep(const StepToCommit&, const std::string&, std::int32_t, std::optional<std::int64_t>, std::int64_t, const StepLimits&, const std::optional<std::string>&) const {
  return not_built();
}

Status PostgresBackend::complete_job(const std::string&, std::optional<Bytes>, const std::optional<std::string>&, const std::optional<ClaimFence>&) const {
  return not_built();
}

Status PostgresBackend::complete_batch(const std::vector<CompletedJob>&, const std::optional<std::string>&) const {
  return not_built();
}

Status PostgresBackend::retry_job(const std::string&, std::int64_t, const std::optional<std::string>&, const std::optional<ClaimFence>&) const {
  return not_built();
}

Status PostgresBackend::reschedule_job(const std::string&, std::int64_t, const std::optional<std::string>&) const {
  return not_built();
}

Result<bool> PostgresBackend::requeue_job(const std::string&, std::int64_t) const {
  return not_built();
}

Status PostgresBackend::record_error(const std::string&, std::int32_t, const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Status PostgresBackend::update_progress(const std::string&, std::uint32_t, const std::optional<std::string>&) const {
  return not_built();
}

Result<bool> PostgresBackend::cancel_job(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Status PostgresBackend::cancel_cascade(const std::string&, const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Status PostgresBackend::mark_cancelled(const std::string&, const std::optional<std::string>&, const std::optional<ClaimFence>&) const {
  return not_built();
}

Result<bool> PostgresBackend::request_cancel(const std::string&, const std::optional<std::string>&) const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::expire_pending_jobs(std::int64_t) const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::revoke_task(const std::string&) const {
  return not_built();
}

Result<std::uint64_t> PostgresBackend::purge_queue(const std::string&) const {
  return not_built();
}

Status PostgresBackend::move_to_dlq(const Job&, const std::string&, const std::optional<std::string>&, bool, const std::optional<ClaimFence>&) const {
  return not_built();
}

}  // namespace tovrin::storage::postgres
