// SPDX-License-Identifier: Apache-2.0
// The storage interface: one Backend made of five roles (jobs, claims and
// steps, coordination, topics, history and retention), and Storage, the
// shared handle through which the system reaches it. Opening any of the
// three backends happens in Storage::open, and nowhere else.
//
// Implementations: sqlops::SqlBackend (core/storage/sql/) serves SQLite and
// PostgreSQL with one body per operation over an engine session;
// redis_backend::RedisBackend serves Redis. Every operation is safe to call
// from any thread; a backend holds its own pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/result.h"
#include "core/storage/claim_store.h"
#include "core/storage/coordination_store.h"
#include "core/storage/history_store.h"
#include "core/storage/job_store.h"
#include "core/storage/migration_report.h"
#include "core/storage/redis_backend/command_seam.h"
#include "core/storage/store_reach.h"
#include "core/storage/topic_store.h"

namespace tovrin::storage {

namespace sqlops {
class Session;
}  // namespace sqlops

// Takes a freshly opened SQL session and returns the session the engine's
// pool keeps in its place (a wrapper that owns it; see
// sql/forwarding_session.h).
using SessionWrapper = std::function<std::unique_ptr<sqlops::Session>(
    std::unique_ptr<sqlops::Session>)>;

enum class BackendKind { kSqlite, kPostgres, kRedis };

class Backend : public JobStore,
                public ClaimStore,
                public CoordinationStore,
                public TopicStore,
                public HistoryStore {
 public:
  // `reach`: the one its engine reports to (none: a new one).
  explicit Backend(std::shared_ptr<StoreReach> reach = nullptr)
      : reach_(reach ? std::move(reach) : std::make_shared<StoreReach>()) {}
  ~Backend() override = default;

  virtual BackendKind kind() const = 0;
  // Whether a running worker finds this store available (store_reach.h).
  StoreReach& reach() const { return *reach_; }
  // True when the database holds the bookkeeping table (Redis: always).
  // Creates nothing.
  virtual Result<bool> is_migrated() const = 0;
  // The backend's migrations (SQL: apply the pending ones, then archive
  // finished jobs; Redis: nothing), then the contract floor check. A
  // migration error skips the check; a floor failure replaces the report
  // (the migrations stay).
  Result<MigrationReport> run_migrations() const;
  // Reads the floor through get_setting and judges it.
  Status check_contract_floor() const;
  // The migrations alone, without the floor check.
  virtual Result<MigrationReport> apply_migrations() const = 0;
  // Whether the path of the database file this backend opened still holds
  // that file: an error naming the path once it was deleted or replaced by
  // another file (the backend's connections go on with the file they
  // opened, which no other process reaches any more). Servers have no such
  // file: OK. Reads the file system only; cannot fail otherwise.
  virtual Status check_database_file() const { return ok_status(); }
  // A worker's stop began: work of the store's own that the process would
  // otherwise wait for as it ends is given up (SQLite: a checkpoint under
  // way or asked for; the next commit outside a stop asks again). The
  // store stays usable. Cannot fail.
  virtual void on_worker_stop() const {}

 private:
  const std::shared_ptr<StoreReach> reach_;
};

// How to open a backend. Only the fields of the chosen kind are read.
struct OpenOptions {
  BackendKind kind = BackendKind::kSqlite;
  // SQLite: the database file; its directory is created when missing.
  std::string db_path;
  // PostgreSQL and Redis: the server URL (never shown in an error).
  std::string db_url;
  // PostgreSQL: the pool's size and the schema that holds the tables.
  std::uint32_t pool_size = 10;
  std::string schema = "tovrin";
  // Redis: the prefix of every key.
  std::string key_prefix = "tovrin:";
  // SQL: run the migrations (report discarded) once open.
  bool auto_migrate = true;
  // The clock the backend's operations read; the system clock when null.
  std::shared_ptr<const Clock> clock;
  // SQL engines: when set, every pooled session is opened through it (the
  // tests inject faults this way). Empty: the engine's own sessions.
  SessionWrapper wrap_session;
  // Redis: when set, every command the backend sends passes it (the tests
  // inject faults this way).
  redis_backend::CommandSeam redis_seam;
};

// The server URL of `options` (PostgreSQL, Redis) as it may be shown to
// people, in a repr for instance: the password replaced by "***" wherever
// it appears. Empty for SQLite. Cannot fail.
std::string shown_db_url(const OpenOptions& options);

// A shared handle to one opened backend. Copies are cheap and share the
// backend and its pool; the last copy closes it.
class Storage {
 public:
  static Result<Storage> open(const OpenOptions& options);
  // Shorthands of open() for the two SQL engines.
  static Result<Storage> open_sqlite(const std::string& db_path,
                                     bool auto_migrate);
  static Result<Storage> open_postgres(const std::string& db_url,
                                       std::uint32_t pool_size,
                                       const std::string& schema,
                                       bool auto_migrate);

  explicit Storage(std::shared_ptr<const Backend> backend)
      : backend_(std::move(backend)) {}

  const Backend* operator->() const { return backend_.get(); }
  const Backend& operator*() const { return *backend_; }
  const std::shared_ptr<const Backend>& shared() const { return backend_; }

 private:
  std::shared_ptr<const Backend> backend_;
};

}  // namespace tovrin::storage
