// SPDX-License-Identifier: Apache-2.0
// The statements over `topic_heads`: per topic, the newest message id it
// ever had. The purge removes messages but never a head, so the head is
// how far a cursor may stand.
#pragma once

#include <string>
#include <string_view>

#include "core/storage/sql_common/statement.h"

namespace tovrin::sql::topic_heads {

inline constexpr std::string_view kTable = "topic_heads";

// Sets the topic's head to `last_id` unless it already stands at or past
// it (ON CONFLICT (topic) DO UPDATE ... WHERE, both dialects): a head never
// moves back.
Statement raise(Dialect dialect, std::string topic, std::string last_id);
// The topic's head: zero or one row of last_id.
Statement select_last_id(Dialect dialect, std::string topic);

}  // namespace tovrin::sql::topic_heads
