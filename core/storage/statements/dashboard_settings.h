// SPDX-License-Identifier: Apache-2.0
// The statements over `dashboard_settings`, the key/value settings store:
// set, insert if absent, compare-and-set, read and delete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/storage/sql_common/statement.h"

namespace tovrin::sql::dashboard_settings {

inline constexpr std::string_view kTable = "dashboard_settings";

// Both dialects: ON CONFLICT (key) DO UPDATE SET value, updated_at.
Statement upsert_on_key(Dialect dialect, std::string key, std::string value,
                        std::int64_t now);
// Both dialects: ON CONFLICT DO NOTHING (no target); one changed row means
// the key was new.
Statement insert_if_absent(Dialect dialect, std::string key, std::string value,
                           std::int64_t now);
// Compare-and-set on the stored value.
Statement update_value_updated_at_by_key_value(Dialect dialect, std::string key,
                                               std::string expected,
                                               std::string value,
                                               std::int64_t now);
// key, value, updated_at.
Statement select_all(Dialect dialect);
Statement select_by_key(Dialect dialect, std::string key);
Statement delete_by_key(Dialect dialect, std::string key);

}  // namespace tovrin::sql::dashboard_settings
