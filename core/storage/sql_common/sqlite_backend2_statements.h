// SPDX-License-Identifier: Apache-2.0
// Statements that the coordination, history and topic operations of the
// SQLite backend need beyond the per-table catalogues: the replay history
// of a job oldest first, and the newest message id of a topic (from which
// a publish makes sure its own id sorts after every committed one).
#pragma once

#include <string>

#include "core/storage/sql_common/statement.h"

namespace tovrin::sql {

namespace replay_history {
// The eight columns of ReplayHistoryEntry, replayed_at ascending.
Statement select_by_original_job_id_oldest_first(Dialect dialect,
                                                 std::string job_id);
}  // namespace replay_history

namespace topic_messages {
// max(id) of the topic's messages: one row, NULL when it has none.
Statement select_max_id(Dialect dialect, std::string topic);
}  // namespace topic_messages

}  // namespace tovrin::sql
