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

Result<PostgresBackend> PostgresBackend::open(const std::string& db_url,
                                              std::uint32_t pool_size,
                                              const std::string& schema,
                                              bool auto_migrate) {
  TOVRIN_TRY(validate_schema_name(schema));
  if (pool_size == 0) {
    return CoreError::config("pool_size must be at least 1");
  }
  // Refuse a malformed string here, without libpq's parse message: that
  // message may quote the string, password and all.
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(db_url.c_str(), &parse_error);
  if (parse_error != nullptr) PQfreemem(parse_error);
  if (parsed == nullptr) {
    return CoreError::config("db_url is not a valid PostgreSQL connection URL");
  }
  PQconninfoFree(parsed);

  PoolSettings settings;
  settings.max_size = pool_size;
  settings.checkout_timeout = std::chrono::seconds(10);
  settings.idle_timeout = std::chrono::seconds(300);
  settings.max_lifetime = std::chrono::seconds(1800);
  settings.retry_open = true;
  auto pool = PgPool::create(
      settings, [db_url] { return PgConnection::connect(db_url); });
  TOVRIN_TRY(pool->warm(1));
  PostgresBackend backend(schema, std::move(pool));
  if (auto_migrate) TOVRIN_TRY(backend.run_migrations());
  return backend;
}

Result<PgLease> PostgresBackend::connection() const {
  const std::string set_path = "SET search_path TO " + quote_identifier(schema_);
  // Every idle connection may have died; each failed attempt closes one, so
  // this ends after at most max_size + 1 checkouts.
  for (std::uint32_t attempt = 0;; ++attempt) {
    TOVRIN_ASSIGN_OR_RETURN(PgLease lease, pool_->checkout());
    Status set = lease->exec(set_path);
    if (set.ok()) return lease;
    // A live connection goes back to the pool with the error; a dead one is
    // closed and the checkout tried again.
    if (lease->alive()) return std::move(set).error();
    lease.discard();
    if (attempt >= pool_->max_size()) return std::move(set).error();
  }
}

Result<bool> PostgresBackend::is_migrated() const {
  TOVRIN_ASSIGN_OR_RETURN(PgLease lease, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      PgResult res,
      lease->query("SELECT COUNT(*) AS count FROM information_schema.tables "
                   "WHERE table_schema = current_schema() AND table_name = "
                   "'schema_migrations'"));
  if (res.rows() == 0) return false;
  return std::strtoll(res.text(0, res.column("count")).c_str(), nullptr, 10) > 0;
}

Result<MigrationReport> PostgresBackend::run_migrations() const {
  MigrationReport report;
  {
    TOVRIN_ASSIGN_OR_RETURN(PgLease lease, connection());
    // Held across CREATE SCHEMA too: two sessions creating one schema at
    // once collide on the catalogue's unique index.
    TOVRIN_ASSIGN_OR_RETURN(MigrationLock lock, MigrationLock::acquire(*lease));
    TOVRIN_TRY(lease->exec("CREATE SCHEMA IF NOT EXISTS " +
                           quote_identifier(schema_)));
    TOVRIN_ASSIGN_OR_RETURN(
        report.applied,
        migrations::run_postgres(*lease, migrations::kCoreBookkeepingTable,
                                 migrations::core_migrations()));
  }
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
  if (res.rows() == 0) return std::optional<std::string>();
  return std::optional<std::string>(res.text(0, 1));
}

Status PostgresBackend::set_setting(std::string_view key,
                                    std::string_view value) const {
  TOVRIN_ASSIGN_OR_RETURN(PgLease lease, connection());
  const std::int64_t now = now_ms();
  TOVRIN_TRY(lease->exec_params(
      "INSERT INTO \"dashboard_settings\" (\"key\", \"value\", "
      "\"updated_at\") VALUES ($1, $2, $3) ON CONFLICT (\"key\") DO UPDATE "
      "SET \"value\" = $4, \"updated_at\" = $5",
      {PgParam::of_text(key), PgParam::of_text(value), PgParam::of_int8(now),
       PgParam::of_text(value), PgParam::of_int8(now)}));
  return ok_status();
}

}  // namespace tovrin::storage::postgres
