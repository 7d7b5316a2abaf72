// SPDX-License-Identifier: Apache-2.0
// Batched document reads and the scope rule of the history purges.
#include "core/storage/redis_backend/history_util.h"

#include <algorithm>

namespace tovrin::storage::redis_backend {

// Splits the ids into MGETs of at most kHistoryBatch keys: 1200 ids are read as 500, 500 and 200.
// No ids means no command and an empty answer.
Result<std::vector<std::optional<std::string>>> read_texts(
    RedisConnection& conn, const std::vector<std::string>& ids,
    const DocKey& key_of) {
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += kHistoryBatch) {
    const std::size_t end = std::min(ids.size(), at + kHistoryBatch);
    Argv mget = {"MGET"};
    for (std::size_t i = at; i < end; ++i) mget.push_back(key_of(ids[i]));
    TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command(mget));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> texts,
                            std::move(r).as_optional_texts());
    // Callers pair texts with ids by position, so a reply of another length would attach documents
    // to the wrong ids.
    if (texts.size() != end - at) {
      return CoreError::redis("unexpected reply: MGET answered " +
                              std::to_string(texts.size()) + " values for " +
                              std::to_string(end - at) + " keys");
    }
    for (auto& t : texts) out.push_back(std::move(t));
  }
  return out;
}

bool in_scope(const PurgeScope& scope, bool readable,
              const std::optional<std::string>& ns) {
  switch (scope.kind) {
    case PurgeScope::Kind::kEverything:
      return true;
    case PurgeScope::Kind::kNamespace:
      // purge_indexed passes no ns for an unreadable record, just as for a readable one without a
      // namespace; readable tells them apart.
      return readable && ns == scope.ns;
    case PurgeScope::Kind::kUnowned:
      return !readable;
  }
  // Reached only when kind is none of the values above; the record is then kept.
  return false;
}

}  // namespace tovrin::storage::redis_backend
