// SPDX-License-Identifier: Apache-2.0
// The statements over `topics`, the declared log topics: the declaring
// upsert, the reads and the reader of a row; and the one mode the
// publish/subscribe statements compare with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/topic.h"
#include "core/result.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql::topics {

inline constexpr std::string_view kTable = "topics";

// The only subscription and topic mode the statements compare with.
inline constexpr std::string_view kLogMode = "log";

// ---- columns and conditions ----------------------------------------------
// name, mode, retention_ms, created_at
std::vector<Expr> select_columns();
Expr name_eq(std::string name);

// ---- statements ------------------------------------------------------------
struct TopicRow {
  std::string name;
  TopicEntry entry;
  bool operator==(const TopicRow&) const = default;
};

// Declares a log topic: ON CONFLICT (name) DO UPDATE SET mode, retention_ms
// in both dialects. Declaring again keeps created_at and sets retention_ms
// to NULL when none is given. The caller refuses a negative retention.
Statement upsert_on_name(Dialect dialect, std::string name,
                         std::optional<std::int64_t> retention_ms,
                         std::int64_t now);
Statement select_all(Dialect dialect);
// Zero or one row.
Statement select_by_name(Dialect dialect, std::string name);
// Reads name, mode, retention_ms, created_at.
Result<TopicRow> topic_from_row(const SqlRow& row);

}  // namespace tovrin::sql::topics
