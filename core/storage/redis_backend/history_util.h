// SPDX-License-Identifier: Apache-2.0
// What the history records (metrics, task logs, dead letters) share on
// Redis: reading the JSON documents of many ids with MGET, and the
// retention purge over a time-scored index, kept to a PurgeScope.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/storage/redis_backend/client.h"
#include "core/storage/side_records.h"

namespace tovrin::storage::redis_backend {

// Ids per MGET and per purge batch: one command never carries a whole
// history.
inline constexpr std::size_t kHistoryBatch = 500;

using DocKey = std::function<std::string(const std::string& id)>;

// The raw documents of `ids`, in order (none where the key is missing).
Result<std::vector<std::optional<std::string>>> read_texts(
    RedisConnection& conn, const std::vector<std::string>& ids,
    const DocKey& key_of);

// The documents of `ids` decoded as T, in order; none where the key is
// missing. A document that does not decode is the json error.
template <class T>
Result<std::vector<std::optional<T>>> read_docs(
    RedisConnection& conn, const std::vector<std::string>& ids,
    const DocKey& key_of) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> texts,
                          read_texts(conn, ids, key_of));
  std::vector<std::optional<T>> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    if (!text) {
      out.emplace_back();
      continue;
    }
    TOVRIN_ASSIGN_OR_RETURN(T doc, json::decode<T>(*text));
    out.emplace_back(std::move(doc));
  }
  return out;
}

// True when a record of namespace `ns` (`readable` false: a document that
// is missing or does not decode, whose namespace cannot be known) is in
// `scope`. Unreadable records belong to the unowned scope alone (and to
// everything).
bool in_scope(const PurgeScope& scope, bool readable,
              const std::optional<std::string>& ns);

// The retention purge of a history: every id of `index` scored at or
// before `cutoff` whose record is in `scope` loses its document, its index
// entry and what `extra` adds for it (given the decoded record, or null).
// Batches of kHistoryBatch, each one plain pipeline; ids held back by the
// scope are stepped over, so they never stall the sweep. Returns the ids
// removed.
template <class T>
Result<std::uint64_t> purge_indexed(
    RedisConnection& conn, const std::string& index, std::int64_t cutoff,
    const PurgeScope& scope, const DocKey& key_of,
    const std::function<std::optional<std::string>(const T&)>& ns_of,
    const std::function<void(const std::string&, const T*, std::vector<Argv>&)>&
        extra) {
  std::uint64_t removed = 0;
  std::uint64_t held = 0;
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r,
        conn.command({"ZRANGEBYSCORE", index, "-inf", std::to_string(cutoff),
                      "LIMIT", std::to_string(held),
                      std::to_string(kHistoryBatch)}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
    if (ids.empty()) return removed;
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> texts,
                            read_texts(conn, ids, key_of));
    std::vector<Argv> commands;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::optional<T> doc;
      if (texts[i]) {
        Result<T> decoded = json::decode<T>(*texts[i]);
        if (decoded.ok()) {
          doc = std::move(decoded).value();
        } else {
          decoded.ignore_error();  // unreadable: its namespace is unknown
        }
      }
      if (!in_scope(scope, doc.has_value(),
                    doc ? ns_of(*doc) : std::optional<std::string>())) {
        ++held;
        continue;
      }
      extra(ids[i], doc ? &*doc : nullptr, commands);
      commands.push_back({"DEL", key_of(ids[i])});
      commands.push_back({"ZREM", index, ids[i]});
      ++removed;
    }
    if (!commands.empty()) TOVRIN_TRY(conn.pipeline(commands));
    if (ids.size() < kHistoryBatch) return removed;
  }
}

}  // namespace tovrin::storage::redis_backend
