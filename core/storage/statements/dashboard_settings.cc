// SPDX-License-Identifier: Apache-2.0
// The statements over `dashboard_settings`.

#include "core/storage/statements/dashboard_settings.h"

#include <utility>
#include <vector>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::dashboard_settings {

using detail::assign;
using detail::col;
using detail::text_eq;

namespace {

// Builds the statements of a key/value table whose rows also carry the time of their last write.
// Both inserts start from the row made here and differ only in what they do when the key exists:
// one overwrites, the other leaves the row alone. The compare-and-set and the delete address an
// existing row by its key, and `now` comes from the caller, so no clock is read.
Insert settings_row(std::string key, std::string value, std::int64_t now) {
  return Insert{.table = kTable,
                .rows = {{{"key", SqlValue::text(std::move(key))},
                          {"value", SqlValue::text(std::move(value))},
                          {"updated_at", SqlValue::bigint(now)}}}};
}

std::vector<Expr> select_list() {
  return {col(kTable, "key"), col(kTable, "value"), col(kTable, "updated_at")};
}

}  // namespace

Statement upsert_on_key(Dialect dialect, std::string key, std::string value,
                        std::int64_t now) {
  // `value` is copied here, not moved, because the conflict branch below binds it a second time.
  Insert ins = settings_row(std::move(key), value, now);
  ins.conflict = OnConflict{
      {"key"},
      std::vector<Assignment>{assign("value", SqlValue::text(value)),
                              assign("updated_at", SqlValue::bigint(now))}};
  return detail::render_upsert(ins, dialect);
}

Statement insert_if_absent(Dialect dialect, std::string key, std::string value,
                           std::int64_t now) {
  Insert ins = settings_row(std::move(key), std::move(value), now);
  // The empty target list and the missing assignments together stand for DO NOTHING, so an
  // existing row keeps both its value and its updated_at.
  ins.conflict = OnConflict{{}, std::nullopt};
  return render(ins, dialect);
}

Statement update_value_updated_at_by_key_value(Dialect dialect, std::string key,
                                               std::string expected,
                                               std::string value,
                                               std::int64_t now) {
  Update u{.table = kTable,
           .set = {assign("value", SqlValue::text(std::move(value))),
                   assign("updated_at", SqlValue::bigint(now))}};
  // The old value is tested in the same statement that writes the new one, so no other writer can
  // slip in between. No changed row means that the key is absent or its value is no longer
  // `expected`, and the caller has to read again to tell which.
  u.where = Expr::both(text_eq(kTable, "key", std::move(key)),
                       text_eq(kTable, "value", std::move(expected)));
  return detail::render_update(u, dialect);
}

Statement select_all(Dialect dialect) {
  return render(Select{.columns = select_list(), .table = kTable}, dialect);
}

Statement select_by_key(Dialect dialect, std::string key) {
  Select s{.columns = select_list(), .table = kTable};
  s.where = text_eq(kTable, "key", std::move(key));
  s.limit = 1;
  return render(s, dialect);
}

Statement delete_by_key(Dialect dialect, std::string key) {
  return detail::delete_by_text(dialect, kTable, "key", std::move(key));
}

}  // namespace tovrin::sql::dashboard_settings
