// SPDX-License-Identifier: Apache-2.0
// The log subscriptions of a store written before the topic heads, for the
// migration tests of both engines: over the messages a1, a2 (topic "a") and
// b1 (topic "b") that the tests store, cursors as that release took them,
// and what the migrations leave of them.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cpp/storage_test_util.h"

namespace tovrin::testing_util {

inline const std::string kPastEveryId = "ffffffff-ffff-ffff-ffff-ffffffffffff";
// A message of topic "c" that the purge removed, with all the others.
inline const std::string kPurgedId = "01900000-0000-7000-8000-000000000000";

inline const std::string kTopicCursorsBeforeHeadsSql =
    "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, "
    "created_at, mode, cursor) VALUES ('a', 'r', 'task', 0, 'log', 'a1'), "
    "('b', 'far', 'task', 0, 'log', '" + kPastEveryId + "'), "
    "('c', 'r', 'task', 0, 'log', '" + kPurgedId + "'), "
    "('c', 'far', 'task', 0, 'log', '" + kPastEveryId + "'), "
    "('d', 'far', 'task', 0, 'log', '" + kPastEveryId + "'), "
    "('d', 'fan', 'task', 0, 'fanout', NULL)";

// Every head and cursor, one text per row.
inline const std::string kTopicHeadsAndCursorsSql =
    "SELECT 'head ' || topic || '=' || last_id FROM topic_heads UNION ALL "
    "SELECT 'cursor ' || topic || '/' || subscription_name || '=' || "
    "COALESCE(cursor, 'none') FROM topic_subscriptions";

// A cursor within its topic's messages stays; the cursor of a topic whose
// messages were all purged is its head; a cursor past every id goes back
// to its head, or to none where the topic has no head.
inline const std::vector<std::string> kTopicHeadsAndCursorsAfter = {
    "cursor a/r=a1",
    "cursor b/far=b1",
    "cursor c/far=" + kPurgedId,
    "cursor c/r=" + kPurgedId,
    "cursor d/fan=none",
    "cursor d/far=none",
    "head a=a2",
    "head b=b1",
    "head c=" + kPurgedId,
};

// The first cells of `rows`, sorted.
inline std::vector<std::string> sorted_texts(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row[0].value_or(""));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tovrin::testing_util
