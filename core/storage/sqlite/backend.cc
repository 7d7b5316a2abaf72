// SPDX-License-Identifier: Apache-2.0
// Opening the SQLite backend, the migration probe and the settings store.
#include "core/storage/sqlite/backend.h"

#include <filesystem>
#include <system_error>

#include "core/clock.h"
#include "core/storage/sql_common/runner.h"

namespace tovrin::storage::sqlite {

namespace {

// The directory that will hold the database file, or empty when the name
// does not point at a file of its own (memory databases, other URIs).
std::filesystem::path parent_directory(const std::string& db_path) {
  constexpr std::string_view kScheme = "sqlite://";
  std::string file = db_path;
  if (file.starts_with(kScheme)) {
    file = file.substr(kScheme.size());
    file = file.substr(0, file.find('?'));
  } else if (file.starts_with("file:")) {
    return {};
  }
  if (file.empty() || file == ":memory:") return {};
  // A bare name such as app.db has an empty parent, which open() takes as nothing to create.
  return std::filesystem::path(file).parent_path();
}

}  // namespace

Result<SqliteBackend> SqliteBackend::open(const std::string& db_path,
                                          std::uint32_t max_size,
                                          bool auto_migrate) {
  if (max_size == 0) {
    return CoreError::config("the SQLite pool needs at least one connection");
  }
  const std::filesystem::path dir = parent_directory(db_path);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return CoreError::connection_pool(std::string(kPoolTimeoutText) +
                                        ": cannot create directory " +
                                        dir.string() + ": " + ec.message());
    }
  }
  PoolSettings settings;
  settings.max_size = max_size;
  // The lambda copies db_path because the pool outlives this call and the caller's string may not.
  auto pool = SqlitePool::create(
      settings, [db_path] { return SqliteConnection::open(db_path); });
  // Opening the connections now makes a bad path fail here rather than at the first query.
  TOVRIN_TRY(pool->warm(max_size));
  SqliteBackend backend(std::move(pool));
  if (auto_migrate) TOVRIN_TRY(backend.run_migrations());
  return backend;
}

Result<SqliteLease> SqliteBackend::connection() const {
  return pool_->checkout();
}

Result<bool> SqliteBackend::is_migrated() const {
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  // Only the table's presence is tested, so true does not mean that every migration has been
  // applied. COUNT(*) yields one row even with no match, so the count decides.
  TOVRIN_ASSIGN_OR_RETURN(
      Statement stmt,
      lease->prepare("SELECT COUNT(*) AS count FROM sqlite_master WHERE type "
                     "= 'table' AND name = 'schema_migrations'"));
  TOVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  return row && stmt.column_int64(0) > 0;
}

Result<MigrationReport> SqliteBackend::run_migrations() const {
  MigrationReport report;
  {
    // The inner block returns the lease before archive_old_jobs checks out its own connection.
    // With max_size 1, holding it would leave the archive step waiting for a connection this same
    // call owns.
    TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
    TOVRIN_ASSIGN_OR_RETURN(
        report.applied,
        migrations::run_sqlite(*lease, migrations::kCoreBookkeepingTable,
                               migrations::core_migrations()));
  }
  // An error here discards the report, but the migrations applied above stay committed and
  // recorded.
  TOVRIN_ASSIGN_OR_RETURN(report.archived_jobs, archive_old_jobs(kMaxMillis));
  return report;
}

Result<std::optional<std::string>> SqliteBackend::get_setting(
    std::string_view key) const {
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Statement stmt,
      lease->prepare(
          "SELECT `dashboard_settings`.`key`, `dashboard_settings`.`value`, "
          "`dashboard_settings`.`updated_at` FROM `dashboard_settings` WHERE "
          "(`dashboard_settings`.`key` = ?) LIMIT ?"));
  // Bind positions count from 1 and result columns from 0, so column 1 below is the value. A
  // missing key gives an empty optional, which differs from a key stored with an empty string.
  TOVRIN_TRY(stmt.bind_text(1, key));
  TOVRIN_TRY(stmt.bind_int64(2, 1));
  TOVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(1));
}

Status SqliteBackend::set_setting(std::string_view key,
                                  std::string_view value) const {
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  // A new key inserts all three columns; an existing one keeps its row and changes only value and
  // updated_at. Each '?' is a separate parameter, so value and now are both bound twice.
  TOVRIN_ASSIGN_OR_RETURN(
      Statement stmt,
      lease->prepare("INSERT INTO `dashboard_settings` (`key`, `value`, "
                     "`updated_at`) VALUES (?, ?, ?) ON CONFLICT (`key`) DO "
                     "UPDATE SET `value` = ?, `updated_at` = ?"));
  const std::int64_t now = now_ms();
  TOVRIN_TRY(stmt.bind_text(1, key));
  TOVRIN_TRY(stmt.bind_text(2, value));
  TOVRIN_TRY(stmt.bind_int64(3, now));
  TOVRIN_TRY(stmt.bind_text(4, value));
  TOVRIN_TRY(stmt.bind_int64(5, now));
  TOVRIN_TRY(stmt.run());
  return ok_status();
}

}  // namespace tovrin::storage::sqlite
