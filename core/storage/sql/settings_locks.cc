// SPDX-License-Identifier: Apache-2.0
// The settings store beyond get/set (listing, deletion, compare-and-set) and
// the named distributed locks. Every operation is one autocommit statement
// except acquire_lock, whose read and write share one transaction ("BEGIN
// EXCLUSIVE" on SQLite, row locks and a conditional insert on PostgreSQL)
// so that two acquirers never both win.
#include "core/clock.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/dashboard_settings.h"
#include "core/storage/statements/distributed_locks.h"

namespace tovrin::storage::sqlops {

Result<std::map<std::string, std::string>> SqlBackend::list_settings()
    const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::dashboard_settings::select_all(dialect())));
  std::map<std::string, std::string> out;
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(std::string key, row.text(0));
    TOVRIN_ASSIGN_OR_RETURN(std::string value, row.text(1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

Result<bool> SqlBackend::delete_setting(std::string_view key) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease, sql::dashboard_settings::delete_by_key(
                          dialect(), std::string(key))));
  return changed > 0;
}

Result<bool> SqlBackend::set_setting_if(
    std::string_view key, const std::optional<std::string>& expected,
    std::string_view value) const {
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  // One statement either way: the store decides atomically who was first.
  const sql::Statement st =
      expected ? sql::dashboard_settings::update_value_updated_at_by_key_value(
                     dialect(), std::string(key), *expected, std::string(value),
                     now)
               : sql::dashboard_settings::insert_if_absent(
                     dialect(), std::string(key), std::string(value), now);
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t changed, execute(*lease, st));
  return changed > 0;
}

Result<bool> SqlBackend::acquire_lock(const std::string& lock_name,
                                         const std::string& owner_id,
                                         std::int64_t ttl_ms) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  const std::int64_t now = this->now();
  // SQLite: the whole body runs under the exclusive lock. PostgreSQL: the
  // read locks the row it finds (a row another transaction is changing is
  // skipped, as if absent), so one acquirer takes an expired lock over;
  // with no row the conditional insert decides, and exactly the acquirer
  // whose row went in wins (a conflicting insert waits for the other
  // transaction, then writes nothing).
  return with_transaction(conn, TxKind::kExclusive, [&]() -> Result<bool> {
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<sql::SqlRow> rows,
        query(conn, sql::distributed_locks::select_by_lock_name_skip_locked(
                        conn.dialect(), lock_name)));
    if (!rows.empty()) {
      TOVRIN_ASSIGN_OR_RETURN(LockInfo held,
                              sql::distributed_locks::lock_from_row(rows[0]));
      // Held until expiry, by whoever holds it (holders renew with extend).
      if (held.expires_at > now) return false;
      TOVRIN_ASSIGN_OR_RETURN(
          std::int64_t taken,
          execute(conn, sql::distributed_locks::
                            update_owner_id_acquired_at_expires_at_by_lock_name(
                                conn.dialect(), lock_name, owner_id, now,
                                sat_add(now, ttl_ms))));
      return taken > 0;
    }
    LockInfo row{lock_name, owner_id, now, sat_add(now, ttl_ms)};
    TOVRIN_ASSIGN_OR_RETURN(
        std::int64_t inserted,
        execute(conn, sql::distributed_locks::acquire(conn.dialect(), row)));
    return inserted > 0;
  });
}

Result<bool> SqlBackend::extend_lock(const std::string& lock_name,
                                        const std::string& owner_id,
                                        std::int64_t ttl_ms) const {
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease,
              sql::distributed_locks::update_expires_at_by_lock_name_owner_id(
                  dialect(), lock_name, owner_id, sat_add(now, ttl_ms))));
  return changed > 0;
}

Result<bool> SqlBackend::release_lock(const std::string& lock_name,
                                         const std::string& owner_id) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease, sql::distributed_locks::delete_by_lock_name_and_owner(
                          dialect(), lock_name, owner_id)));
  return changed > 0;
}

Result<std::optional<LockInfo>> SqlBackend::get_lock_info(
    const std::string& lock_name) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease,
            sql::distributed_locks::select_by_lock_name(dialect(), lock_name)));
  if (rows.empty()) return std::optional<LockInfo>();
  TOVRIN_ASSIGN_OR_RETURN(LockInfo info,
                          sql::distributed_locks::lock_from_row(rows[0]));
  return std::optional<LockInfo>(std::move(info));
}

Result<std::uint64_t> SqlBackend::reap_expired_locks(
    std::int64_t now) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease,
              sql::distributed_locks::delete_expires_at_until(dialect(), now)));
  return static_cast<std::uint64_t>(changed);
}

}  // namespace tovrin::storage::sqlops
