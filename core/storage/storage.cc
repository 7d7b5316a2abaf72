// SPDX-License-Identifier: Apache-2.0
// Opening a backend, and the operations the interface composes from others.
#include "core/storage/storage.h"

#include <utility>

#include "core/storage/contract_floor.h"
#include "core/storage/postgres/engine.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/sqlite/engine.h"

namespace tovrin::storage {

// Turns OpenOptions into a ready backend behind a Storage handle, and supplies the operations that
// Backend and its roles build from other calls. Opening runs in a fixed order: the kind picks what
// to open, the migrations run if asked for, and only then is the handle made, so a caller gets no
// handle when the requested migrations fail. The composed operations keep no state: the listings
// pack their arguments into a JobFilter, the lock helper chains two calls, and run_migrations adds
// the floor check.
Result<Storage> Storage::open(const OpenOptions& options) {
  std::shared_ptr<const Backend> backend;
  switch (options.kind) {
    case BackendKind::kSqlite: {
      TOVRIN_ASSIGN_OR_RETURN(std::shared_ptr<const sqlops::Engine> engine,
                              sqlite::SqliteEngine::open(options.db_path,
                                                         options.wrap_session));
      backend = std::make_shared<sqlops::SqlBackend>(std::move(engine),
                                                     options.clock);
      break;
    }
    case BackendKind::kPostgres: {
      // The engine tells of the connections it finds lost and opens again.
      auto reach = std::make_shared<StoreReach>();
      // `reach` is copied into the engine and moved into the backend only afterwards, so both
      // share one StoreReach; with separate ones the backend would not see what the engine
      // reports.
      TOVRIN_ASSIGN_OR_RETURN(
          std::shared_ptr<const sqlops::Engine> engine,
          postgres::PgEngine::open(options.db_url, options.pool_size,
                                   options.schema, options.wrap_session,
                                   reach));
      backend = std::make_shared<sqlops::SqlBackend>(
          std::move(engine), options.clock, std::move(reach));
      break;
    }
    case BackendKind::kRedis: {
      TOVRIN_ASSIGN_OR_RETURN(
          backend, redis_backend::RedisBackend::open(
                       options.db_url, options.key_prefix, options.clock,
                       options.redis_seam));
      break;
    }
  }
  // Calls apply_migrations, not run_migrations, so opening does not check the contract floor; a
  // caller that needs the check has to ask for it.
  if (options.auto_migrate) TOVRIN_TRY(backend->apply_migrations());
  return Storage(std::move(backend));
}

std::string shown_db_url(const OpenOptions& options) {
  switch (options.kind) {
    case BackendKind::kSqlite:
      return {};
    case BackendKind::kPostgres:
      return postgres::redact_password(options.db_url, options.db_url);
    case BackendKind::kRedis:
      return redis_backend::redacted_redis_url(options.db_url);
  }
  // Reached only if `kind` holds a value outside the enum; each enumerator returns above.
  return {};
}

// Fields not set here keep their OpenOptions defaults, among them the system clock and no session
// wrapper.
Result<Storage> Storage::open_sqlite(const std::string& db_path,
                                     bool auto_migrate) {
  OpenOptions options;
  options.kind = BackendKind::kSqlite;
  options.db_path = db_path;
  options.auto_migrate = auto_migrate;
  return open(options);
}

Result<Storage> Storage::open_postgres(const std::string& db_url,
                                       std::uint32_t pool_size,
                                       const std::string& schema,
                                       bool auto_migrate) {
  OpenOptions options;
  options.kind = BackendKind::kPostgres;
  options.db_url = db_url;
  options.pool_size = pool_size;
  options.schema = schema;
  options.auto_migrate = auto_migrate;
  return open(options);
}

Result<MigrationReport> Backend::run_migrations() const {
  TOVRIN_ASSIGN_OR_RETURN(MigrationReport report, apply_migrations());
  // Runs after the migrations, so the floor is judged on the setting as they left it.
  TOVRIN_TRY(check_contract_floor());
  return report;
}

Status Backend::check_contract_floor() const {
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                          get_setting(kContractFloorKey));
  // The storage:: prefix is needed: unqualified, the name finds this member, which takes no
  // argument and hides the free function.
  return storage::check_contract_floor(stored);
}

namespace {

// Filter fields beyond these four keep the defaults of JobFilter. Both listings below build their
// filter here, so they differ only in how they page.
JobFilter basic_filter(std::optional<std::int32_t> status,
                       std::optional<std::string> queue,
                       std::optional<std::string> task_name,
                       std::optional<std::string> ns) {
  JobFilter filter;
  filter.status = status;
  filter.queue = std::move(queue);
  filter.task_name = std::move(task_name);
  filter.ns = std::move(ns);
  return filter;
}

}  // namespace

Result<std::vector<Job>> JobStore::list_jobs(
    std::optional<std::int32_t> status, std::optional<std::string> queue,
    std::optional<std::string> task_name, std::int64_t limit,
    std::int64_t offset, std::optional<std::string> ns) const {
  return list_jobs_filtered(
      basic_filter(status, std::move(queue), std::move(task_name), std::move(ns)),
      limit, offset);
}

Result<std::vector<Job>> JobStore::list_jobs_after(
    std::optional<std::int32_t> status, std::optional<std::string> queue,
    std::optional<std::string> task_name, std::int64_t limit,
    const std::optional<JobCursor>& cursor,
    std::optional<std::string> ns) const {
  return list_jobs_filtered_after(
      basic_filter(status, std::move(queue), std::move(task_name), std::move(ns)),
      limit, cursor);
}

Result<bool> CoordinationStore::acquire_or_extend_lock(
    const std::string& lock_name, const std::string& owner_id,
    std::int64_t ttl_ms) const {
  TOVRIN_ASSIGN_OR_RETURN(bool extended,
                          extend_lock(lock_name, owner_id, ttl_ms));
  // Extending comes first so that an owner who already holds the lock renews it with one call.
  // Only a false answer leads on to acquire_lock; an error from extend_lock has already been
  // returned.
  if (extended) return true;
  return acquire_lock(lock_name, owner_id, ttl_ms);
}

}  // namespace tovrin::storage
