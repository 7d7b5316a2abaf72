// SPDX-License-Identifier: Apache-2.0
// Engine: what the SQL operation layer needs of one database engine beyond
// its sessions' statements: a pooled session ready for the queue's tables,
// the migration probe and the migration run. SQLite (sqlite/engine.h) and
// PostgreSQL (postgres/engine.h) each provide one.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "core/storage/connection_pool.h"
#include "core/storage/sql/session.h"
#include "core/storage/storage.h"

namespace tovrin::storage::sqlops {

using SessionPool = ConnectionPool<Session>;
using SessionLease = SessionPool::Lease;

class Engine {
 public:
  virtual ~Engine() = default;

  virtual BackendKind kind() const = 0;
  virtual sql::Dialect dialect() const = 0;
  // One pooled session for one operation; the lease returns it on every
  // path. Waits for a free connection up to the pool's checkout deadline.
  virtual Result<SessionLease> session() const = 0;
  // The session for the worker's hot writes (claims and completions). An
  // engine may keep one connection for them, so that consecutive writes of
  // this process find its page cache warm; by default any pooled session.
  virtual Result<SessionLease> write_session() const { return session(); }
  // True when the database holds the core bookkeeping table.
  virtual Result<bool> is_migrated() const = 0;
  // Applies the pending core migrations; returns the versions applied, in
  // order. Safe to run from several processes at once.
  virtual Result<std::vector<std::string>> apply_core_migrations() const = 0;
  // Backend::check_database_file; an engine without a file of its own: OK.
  virtual Status check_database_file() const { return ok_status(); }
  // Backend::on_worker_stop; nothing for an engine with no such work.
  virtual void on_worker_stop() const {}
};

}  // namespace tovrin::storage::sqlops
