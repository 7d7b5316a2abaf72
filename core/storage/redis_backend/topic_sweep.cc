// SPDX-License-Identifier: Apache-2.0
// The topic sweep on Redis: removes from the topic streams the entries
// every log subscription has consumed by cursor (one exact MINID trim),
// the entries whose expiry has passed, and the entries every log
// subscription has acknowledged through its delivery hash (whose fields go
// with them). Expired entries are removed from every topic stream, not
// only from topics with a log subscription: a declared topic nobody reads
// would otherwise keep its expired messages for ever.
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/pubsub.h"

namespace tovrin::storage::redis_backend {

namespace {

// The smallest id above `id`; none past the largest.
std::optional<std::string> id_after(StreamId id) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (id.second != kMax) {
    return std::to_string(id.first) + "-" + std::to_string(id.second + 1);
  }
  if (id.first == kMax) return std::nullopt;
  return std::to_string(id.first + 1) + "-0";
}

Result<std::uint64_t> count_reply(const Reply& r) {
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  return static_cast<std::uint64_t>(n < 0 ? 0 : n);
}

// Every topic that has a stream under the key space.
Result<std::set<std::string>> streamed_topics(RedisConnection& conn,
                                              const KeySpace& keys) {
  const std::string head = keys.topic_stream("");
  const std::string pattern = glob_escaped(head) + "*";
  std::set<std::string> topics;
  std::string cursor = "0";
  do {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, conn.command({"SCAN", cursor, "MATCH", pattern, "COUNT", "100",
                               "TYPE", "stream"}));
    if (r.type != Reply::Type::kArray || r.elements.size() != 2) {
      return CoreError::redis("unexpected reply to SCAN");
    }
    TOVRIN_ASSIGN_OR_RETURN(cursor, r.elements[0].as_text());
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> found,
                            r.elements[1].as_texts());
    for (const std::string& key : found) {
      if (key.starts_with(head)) topics.insert(key.substr(head.size()));
    }
  } while (cursor != "0");
  return topics;
}

}  // namespace

Result<std::uint64_t> RedisBackend::purge_topic_messages(
    std::int64_t now, std::int64_t limit) const {
  if (limit < 1) return std::uint64_t{0};
  TOVRIN_ASSIGN_OR_RETURN(std::vector<SubEntry> subs, list_subscriptions());
  std::map<std::string, std::vector<const SubEntry*>> log_subs;
  for (const SubEntry& s : subs) {
    if (s.is_log()) log_subs[s.topic].push_back(&s);
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::set<std::string> topics,
                          streamed_topics(*conn, keys_));
  const std::string count = std::to_string(limit);
  std::uint64_t total = 0;
  for (const std::string& topic : topics) {
    const std::string stream = keys_.topic_stream(topic);
    const auto readers = log_subs.find(topic);
    const std::vector<const SubEntry*> none;
    const std::vector<const SubEntry*>& consumers =
        readers == log_subs.end() ? none : readers->second;

    // Consumed by every cursor.
    std::optional<StreamId> lowest;
    bool all_cursors = !consumers.empty();
    for (const SubEntry* s : consumers) {
      if (!s->cursor) {
        all_cursors = false;
        break;
      }
      const StreamId c = parse_stream_id(*s->cursor);
      if (!lowest || c < *lowest) lowest = c;
    }
    if (all_cursors && lowest) {
      if (std::optional<std::string> min_id = id_after(*lowest)) {
        TOVRIN_ASSIGN_OR_RETURN(
            Reply r, conn->command({"XTRIM", stream, "MINID", *min_id}));
        TOVRIN_ASSIGN_OR_RETURN(std::uint64_t n, count_reply(r));
        total += n;
      }
    }

    // Expired.
    {
      TOVRIN_ASSIGN_OR_RETURN(
          Reply r, conn->command({"XRANGE", stream, "-", "+", "COUNT", count}));
      TOVRIN_ASSIGN_OR_RETURN(std::vector<StreamHead> heads,
                              parse_stream_heads(r));
      Argv xdel = {"XDEL", stream};
      for (const StreamHead& h : heads) {
        if (h.expires_at && *h.expires_at <= now) xdel.push_back(h.id);
      }
      if (xdel.size() > 2) {
        TOVRIN_ASSIGN_OR_RETURN(Reply d, conn->command(xdel));
        TOVRIN_ASSIGN_OR_RETURN(std::uint64_t n, count_reply(d));
        total += n;
      }
    }

    // Acknowledged by every lease consumer.
    if (consumers.empty()) continue;
    std::vector<std::unordered_map<std::string, std::string>> states;
    bool every_hash = true;
    for (const SubEntry* s : consumers) {
      TOVRIN_ASSIGN_OR_RETURN(
          Reply r,
          conn->command(
              {"HGETALL", keys_.deliveries(topic, s->subscription_name)}));
      TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> flat, r.as_texts());
      if (flat.empty()) {
        every_hash = false;
        break;
      }
      std::unordered_map<std::string, std::string> m;
      for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
        m.emplace(std::move(flat[i]), std::move(flat[i + 1]));
      }
      states.push_back(std::move(m));
    }
    if (!every_hash) continue;
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, conn->command({"XRANGE", stream, "-", "+", "COUNT", count}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<StreamHead> heads,
                            parse_stream_heads(r));
    std::vector<std::string> acked;
    for (const StreamHead& h : heads) {
      bool all = true;
      for (const auto& m : states) {
        const auto it = m.find(h.id);
        if (it == m.end() || it->second != "acked") {
          all = false;
          break;
        }
      }
      if (all) acked.push_back(h.id);
    }
    if (acked.empty()) continue;
    // The entries and their delivery states go together.
    std::vector<Argv> removal = {{"XDEL", stream}};
    removal[0].insert(removal[0].end(), acked.begin(), acked.end());
    for (const SubEntry* s : consumers) {
      Argv hdel = {"HDEL", keys_.deliveries(topic, s->subscription_name)};
      hdel.insert(hdel.end(), acked.begin(), acked.end());
      removal.push_back(std::move(hdel));
    }
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<Reply>> done,
                            conn->transaction(removal));
    if (!done || done->empty())
      return CoreError::redis("unexpected reply to EXEC");
    TOVRIN_ASSIGN_OR_RETURN(std::uint64_t n, count_reply((*done)[0]));
    total += n;
  }
  return total;
}

}  // namespace tovrin::storage::redis_backend
