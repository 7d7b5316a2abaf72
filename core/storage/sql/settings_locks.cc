// SPDX-License-Identifier: Apache-2.0
// The settings store beyond get/set (listing, deletion, compare-and-set) and
// the named distributed locks of the SQLite backend. Every operation is one
// autocommit statement except acquire_lock, whose read and write share one
// "BEGIN EXCLUSIVE" transaction so that two acquirers never both win.
#include "core/clock.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/dashboard_settings.h"
#include "core/storage/statements/distributed_locks.h"

namespace tovrin::storage::sqlops {

namespace {
}  // namespace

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
  TOVRIN_TRY(engine_form(__func__));
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  const std::int64_t now = this->now();
  return with_transaction(conn, TxKind::kExclusive, [&]() -> Result<bool> {
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<sql::SqlRow> rows,
        query(conn, sql::distributed_locks::select_by_lock_name(conn.dialect(),
                                                                lock_name)));
    if (!rows.empty()) {
      TOVRIN_ASSIGN_OR_RETURN(LockInfo held,
                              sql::distributed_locks::lock_from_row(rows[0]));
      // Held until expiry, by whoever holds it (holders renew with extend).
      if (held.expires_at > now) return false;
    }
    LockInfo row{lock_name, owner_id, now, sat_add(now, ttl_ms)};
    TOVRIN_TRY(execute(conn, sql::distributed_locks::acquire(conn.dialect(), row)));
    return true;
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
