// SPDX-License-Identifier: Apache-2.0
// Opening the PostgreSQL engine, schema-bound sessions, the migration probe
// and run.
#include "core/storage/postgres/engine.h"

#include <chrono>
#include <cstdlib>

#include "core/clock.h"
#include "core/storage/lock_patience.h"
#include "core/storage/postgres/migration_lock.h"
#include "core/storage/postgres/schema_name.h"
#include "core/storage/postgres/session_bounds.h"
#include "core/storage/sql/forwarding_session.h"
#include "core/storage/sql_common/runner.h"
#include "core/storage/sql_common/schema.h"

namespace tovrin::storage::postgres {

Result<std::shared_ptr<PgEngine>> PgEngine::open(
    const std::string& db_url, std::uint32_t pool_size,
    const std::string& schema, const SessionWrapper& wrap,
    std::shared_ptr<StoreReach> reach) {
  TOVRIN_TRY(validate_schema_name(schema));
  // libpq would read the URL only up to the NUL.
  if (db_url.find('\0') != std::string::npos) {
    return CoreError::config("embedded null byte in db_url");
  }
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
  // Set once per connection, when it opens: nothing else changes them, and
  // a statement per checkout was a round trip per operation. The bound on
  // idle transactions is the one in force when the connection opens.
  const std::string set_path = "SET search_path TO " + quote_identifier(schema);
  auto pool = sqlops::SessionPool::create(
      settings,
      [db_url, wrap, set_path,
       reach]() -> Result<std::unique_ptr<sqlops::Session>> {
        auto opened = [&]() -> Result<std::unique_ptr<sqlops::Session>> {
          TOVRIN_ASSIGN_OR_RETURN(std::unique_ptr<PgConnection> conn,
                                  PgConnection::connect(db_url));
          std::unique_ptr<sqlops::Session> session(std::move(conn));
          if (wrap) session = wrap(std::move(session));
          // Through the session, so that a wrapper sees the statement too.
          TOVRIN_TRY(
              session->exec(set_path + "; " + idle_transaction_bound_sql()));
          return session;
        }();
        // A server that takes a new connection is back; one that refuses
        // it while restarting is not.
        if (reach) {
          if (opened.ok()) {
            reach->reached();
          } else {
            (void)reach->lost(opened.error());
          }
        }
        return opened;
      });
  TOVRIN_TRY(pool->warm(1));
  return std::shared_ptr<PgEngine>(
      new PgEngine(schema, std::move(pool), std::move(reach)));
}

Result<sqlops::SessionLease> PgEngine::session() const {
  // Every idle connection may have died; each one found dead is closed, so
  // this ends after at most max_size + 1 checkouts.
  for (std::uint32_t attempt = 0;; ++attempt) {
    TOVRIN_ASSIGN_OR_RETURN(sqlops::SessionLease lease, pool_->checkout());
    auto& conn = static_cast<PgConnection&>(sqlops::innermost(*lease));
    if (conn.idle_link_sound()) {
      // The operation's patience for other sessions' locks is the calling
      // thread's (one operation, one checkout).
      Status patience = conn.keep_lock_patience(lock_patience());
      if (patience.ok()) return lease;
      lease.discard();
      return std::move(patience).error();
    }
    CoreError lost = CoreError::storage(
        "connection to the server was lost while idle", true);
    lease.discard();
    // What ended this one (a restart, most often) ended the other idle
    // ones too: each would be found dead in turn, and told again after
    // the first new connection told that the server is back.
    if (attempt == 0) pool_->drop_idle();
    if (reach_) (void)reach_->lost(lost);
    if (attempt >= pool_->max_size()) return lost;
  }
}

Result<bool> PgEngine::is_migrated() const {
  TOVRIN_ASSIGN_OR_RETURN(sqlops::SessionLease lease, session());
  auto& conn = static_cast<PgConnection&>(sqlops::innermost(*lease));
  TOVRIN_ASSIGN_OR_RETURN(
      PgResult res,
      conn.query("SELECT COUNT(*) AS count FROM information_schema.tables "
                 "WHERE table_schema = current_schema() AND table_name = "
                 "'schema_migrations'"));
  if (res.rows() == 0) return false;
  return std::strtoll(res.text(0, res.column("count")).c_str(), nullptr, 10) >
         0;
}

Result<std::vector<std::string>> PgEngine::apply_core_migrations() const {
  TOVRIN_ASSIGN_OR_RETURN(sqlops::SessionLease lease, session());
  auto& conn = static_cast<PgConnection&>(sqlops::innermost(*lease));
  // Held across CREATE SCHEMA too: two sessions creating one schema at once
  // collide on the catalogue's unique index.
  TOVRIN_ASSIGN_OR_RETURN(MigrationLock lock, MigrationLock::acquire(conn));
  TOVRIN_TRY(
      conn.exec("CREATE SCHEMA IF NOT EXISTS " + quote_identifier(schema_)));
  return migrations::run_postgres(conn, migrations::kCoreBookkeepingTable,
                                  migrations::core_migrations());
}

Status PgEngine::apply_migration(PgConnection& conn,
                                 const migrations::Migration& migration,
                                 std::string_view table) {
  return sqlops::with_transaction(
      conn, sqlops::TxKind::kWrite, [&]() -> Status {
        for (const migrations::MigrationStatement& s : migration.up(true)) {
          TOVRIN_TRY(conn.exec(s.sql));
        }
        return conn.exec(migrations::insert_applied_version_sql(
            table, migration.version(), now_ms(), true));
      });
}

}  // namespace tovrin::storage::postgres
