// SPDX-License-Identifier: Apache-2.0
// A session-level advisory lock that serialises migration runs on one
// schema across processes, so that several processes starting together on a
// fresh database do not collide on CREATE SCHEMA or CREATE TABLE. The key is
// derived from the connection's search path, which names the schema.
#pragma once

#include "core/result.h"
#include "core/storage/postgres/connection.h"

namespace tovrin::storage::postgres {

class MigrationLock {
 public:
  // Waits for the lock on `conn`. The lock is reentrant per session: a run
  // nested inside another on the same connection takes it again.
  static Result<MigrationLock> acquire(PgConnection& conn);

  MigrationLock(MigrationLock&& o) noexcept : conn_(o.conn_) {
    o.conn_ = nullptr;
  }
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;
  MigrationLock& operator=(MigrationLock&&) = delete;
  // Releases the lock; when that fails the connection is marked broken, so
  // closing it ends the session and with it the lock. Cannot fail.
  ~MigrationLock();

 private:
  explicit MigrationLock(PgConnection* conn) : conn_(conn) {}
  PgConnection* conn_;
};

}  // namespace tovrin::storage::postgres
