// SPDX-License-Identifier: Apache-2.0
// What the topic, subscription and sweep operations share on Redis: stream
// ids and entries, and the subscription document with its
// compare-and-write (a rewrite never loses a concurrent change: a pause,
// a new cursor or a registration).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/subscription.h"
#include "core/result.h"
#include "core/storage/redis_backend/client.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/side_records.h"

namespace tovrin::storage::redis_backend {

// A stream id "ms-seq", compared as two unsigned numbers.
using StreamId = std::pair<std::uint64_t, std::uint64_t>;

// Lenient: a piece that is missing, empty, not digits (one leading '+'
// allowed) or too large reads as 0 ("17" is 17-0, letters 0-0).
StreamId parse_stream_id(std::string_view text);
// Strict: exactly "<digits>-<digits>", each fitting 64 bits.
std::optional<StreamId> parse_stream_id_strict(std::string_view text);

// One entry of an XRANGE reply as a message of `topic`: missing or
// malformed fields give their defaults (empty payload, created_at 0, no
// expiry). The redis error when the reply is not a list of entries.
Result<std::vector<TopicMessage>> parse_stream_entries(
    const Reply& reply, const std::string& topic);

// The ids of an XRANGE reply, with each entry's `expires_at` when it reads
// as an integer.
struct StreamHead {
  std::string id;
  std::optional<std::int64_t> expires_at;
};
Result<std::vector<StreamHead>> parse_stream_heads(const Reply& reply);

// A subscription document as read, with the exact text.
struct StoredSub {
  SubEntry entry;
  std::string text;
};
// GET sub:{topic}:{name}; none when absent; the json error when it does
// not decode.
Result<std::optional<StoredSub>> read_sub(RedisConnection& conn,
                                          const KeySpace& keys,
                                          const std::string& topic,
                                          const std::string& name);
// Writes `updated` over the document read; false when it changed since.
Result<bool> rewrite_sub(RedisConnection& conn, const KeySpace& keys,
                         const StoredSub& read, const SubEntry& updated);

}  // namespace tovrin::storage::redis_backend
