// SPDX-License-Identifier: Apache-2.0
// Topics on Redis: the declared topics (one hash), each topic's log (one
// stream, message ids the ids XADD assigns, so they follow commit order),
// reading after a log subscription's cursor, moving the cursor and the lag
// report. The publish is topic_publish.cc.
#include <algorithm>

#include "core/clock.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/pubsub.h"

namespace tovrin::storage::redis_backend {

// Declares a log topic or updates the retention of one already declared. The mode, the retention
// and the name are checked before a connection is leased, so a refused declaration writes nothing.
Status RedisBackend::declare_topic(
    const std::string& name, TopicMode mode,
    std::optional<std::int64_t> retention_ms) const {
  if (mode != TopicMode::kLog) {
    return CoreError::config("only \"log\" topics are declarable, got " +
                             std::string(topic_mode_display(mode)));
  }
  if (retention_ms && *retention_ms < 0) {
    return CoreError::config("topic retention_ms must be non-negative");
  }
  TOVRIN_TRY(check_name_part("topic", name));
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TopicEntry entry;
  entry.mode = "log";
  entry.retention_ms = retention_ms;
  entry.created_at = now();
  // The first declaration's time is kept. HSETNX makes the first writer's
  // document stand; a later declaration only replaces the retention.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply first,
      conn->command({"HSETNX", keys_.topics(), name, json::encode(entry)}));
  // HSETNX answers 1 when it stored the field and 0 when the name was already there. Only the 0
  // case goes on to merge with the stored document.
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t created, first.as_int());
  if (created == 1) return ok_status();
  TOVRIN_ASSIGN_OR_RETURN(Reply old,
                          conn->command({"HGET", keys_.topics(), name}));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                          old.as_optional_text());
  // The creation time set above stays as it is when the field has vanished since the HSETNX or
  // does not decode. Otherwise the stored time replaces it, so declaring at 100 and again at 500
  // keeps 100.
  if (text) {
    Result<TopicEntry> stored = json::decode<TopicEntry>(*text);
    if (stored.ok()) {
      entry.created_at = stored->created_at;
    } else {
      stored.ignore_error();  // a damaged declaration is written afresh
    }
  }
  // The whole document is written again, so a later declaration without a retention clears the
  // earlier one.
  TOVRIN_TRY(
      conn->command({"HSET", keys_.topics(), name, json::encode(entry)}));
  return ok_status();
}

// An undeclared topic is an empty optional, not an error. A stored document that does not decode
// is returned as an error here, whereas declare_topic overwrites it.
Result<std::optional<std::pair<std::string, TopicEntry>>>
RedisBackend::get_topic(const std::string& name) const {
  using Out = std::optional<std::pair<std::string, TopicEntry>>;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn->command({"HGET", keys_.topics(), name}));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                          r.as_optional_text());
  if (!text) return Out();
  TOVRIN_ASSIGN_OR_RETURN(TopicEntry entry, json::decode<TopicEntry>(*text));
  return Out(std::pair(name, std::move(entry)));
}

// Reads the whole hash in one command. A single entry that does not decode fails the whole list.
Result<std::vector<std::pair<std::string, TopicEntry>>>
RedisBackend::list_declared_topics() const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn->command({"HGETALL", keys_.topics()}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> flat, r.as_texts());
  std::vector<std::pair<std::string, TopicEntry>> out;
  // HGETALL replies with names and documents alternating in one flat list, so the loop steps by
  // two: flat[0] is a name and flat[1] its document.
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    TOVRIN_ASSIGN_OR_RETURN(TopicEntry entry,
                            json::decode<TopicEntry>(flat[i + 1]));
    out.emplace_back(std::move(flat[i]), std::move(entry));
  }
  // A stable order: by name.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Appends one message outside any transaction and returns it with the id Redis gave it. The
// command is built by append_topic_xadd, which publish_keyed uses too, so both paths store the
// same fields.
Result<TopicMessage> RedisBackend::append_topic_message(
    const std::string& topic, Bytes payload,
    const std::optional<std::string>& metadata,
    const std::optional<std::string>& notes,
    std::optional<std::int64_t> expires_at) const {
  TopicMessage m;
  m.topic = topic;
  m.payload = std::move(payload);
  m.metadata = metadata;
  m.notes = notes;
  // The time comes from this backend's clock, while the id comes from the server. Reading order
  // and cursors rest on the id alone.
  m.created_at = now();
  m.expires_at = expires_at;
  std::vector<Argv> xadd;
  append_topic_xadd(xadd, m);
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // append_topic_xadd pushes exactly one command, so the first element is the whole batch.
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn->command(xadd[0]));
  TOVRIN_ASSIGN_OR_RETURN(m.id, r.as_text());
  return m;
}

// Returns up to limit messages after the subscription's cursor, oldest first. Reading does not
// move the cursor: the same messages come back until ack_topic_cursor advances it. A missing
// subscription, or one that is not a log subscription, reads as empty.
Result<std::vector<TopicMessage>> RedisBackend::read_topic_messages(
    const std::string& topic, const std::string& subscription,
    std::int64_t limit) const {
  std::vector<TopicMessage> none;
  if (limit <= 0) return none;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredSub> sub,
                          read_sub(*conn, keys_, topic, subscription));
  if (!sub || !sub->entry.is_log()) return none;
  // The "(" makes the start exclusive: with the cursor at 5-0 the first candidate is 5-1. Without
  // a cursor, "-" starts at the oldest entry still in the stream.
  const std::string start = sub->entry.cursor ? "(" + *sub->entry.cursor : "-";
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"XRANGE", keys_.topic_stream(topic), start, "+",
                              "COUNT", std::to_string(limit)}));
  return parse_stream_entries(r, topic);
}

// Moves the cursor forward only. True means it was moved. False means there is no such log
// subscription, or its cursor is already at or past the given id. An id that is malformed or
// beyond the end of the stream is an error.
Result<bool> RedisBackend::ack_topic_cursor(const std::string& topic,
                                            const std::string& subscription,
                                            const std::string& cursor) const {
  // Any other text would stand the reader past messages it never read (or
  // before all of them).
  const std::optional<StreamId> to = parse_stream_id_strict(cursor);
  if (!to) return CoreError::config("invalid cursor: " + cursor);
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  {
    // Looked up before the end of the stream is checked, so an unknown subscription answers false
    // even when the cursor would be refused below.
    TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredSub> sub,
                            read_sub(*conn, keys_, topic, subscription));
    if (!sub || !sub->entry.is_log()) return false;
  }
  // The stream's last id only grows (entries the sweep deletes leave it
  // behind them), so an id above it now never names a message read:
  // refused.
  std::optional<StreamId> end;
  // XINFO STREAM fails on a missing key, so existence is asked first. With no stream, end stays
  // empty and the cursor is refused.
  TOVRIN_ASSIGN_OR_RETURN(Reply exists,
                          conn->command({"EXISTS", keys_.topic_stream(topic)}));
  if (exists.integer == 1) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply info,
        conn->command({"XINFO", "STREAM", keys_.topic_stream(topic)}));
    // The reply is a flat list of names and values, so each name is compared at an even index and
    // its value taken from the next one.
    for (std::size_t i = 0; i + 1 < info.elements.size(); i += 2) {
      if (info.elements[i].str == "last-generated-id") {
        end = parse_stream_id(info.elements[i + 1].str);
      }
    }
  }
  // Ids compare as pairs of numbers, not as text: 5-10 is above 5-9. An id equal to the last one
  // is accepted and marks the whole stream as read.
  if (!end || *to > *end) {
    return CoreError::config("invalid cursor: " + cursor +
                             " is past the last message of topic '" + topic +
                             "'");
  }
  // Every attempt reads the subscription afresh, because another reader may have moved the cursor,
  // or the subscription may have gone, since the last look.
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredSub> sub,
                            read_sub(*conn, keys_, topic, subscription));
    if (!sub || !sub->entry.is_log()) return false;
    // With the stored cursor at 7-0, acknowledging 7-0 or 6-3 returns false and 7-1 goes on to the
    // write. Without this test a late acknowledgement would move the cursor back and deliver
    // messages again.
    if (sub->entry.cursor && !(*to > parse_stream_id(*sub->entry.cursor))) {
      return false;
    }
    SubEntry moved = sub->entry;
    moved.cursor = cursor;
    // The subscription as read is passed along with the new one. When the rewrite reports that
    // nothing was written, the loop starts over from a new read.
    TOVRIN_ASSIGN_OR_RETURN(bool written,
                            rewrite_sub(*conn, keys_, *sub, moved));
    if (written) return true;
  }
  return CoreError::redis("subscription " + topic + "|" + subscription +
                          " kept changing; gave up after " +
                          std::to_string(kCasAttempts) + " attempts");
}

// Reports, for each log subscription, how many entries lie after its cursor and how old the first
// of them is. Subscriptions of the same topic are measured separately, each from its own cursor.
Result<std::vector<TopicLogStat>> RedisBackend::topic_log_stats() const {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<SubEntry> subs, list_subscriptions());
  // One clock reading serves all rows, so their ages are measured against the same moment.
  const std::int64_t at = now();
  std::vector<TopicLogStat> out;
  bool any_log = std::any_of(subs.begin(), subs.end(),
                             [](const SubEntry& s) { return s.is_log(); });
  if (!any_log) return out;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  for (const SubEntry& s : subs) {
    if (!s.is_log()) continue;
    TopicLogStat stat;
    stat.topic = s.topic;
    stat.subscription = s.subscription_name;
    stat.cursor = s.cursor;
    const std::string start = s.cursor ? "(" + *s.cursor : "-";
    // There is no COUNT, since the lag is the number of entries returned. Entries already removed
    // from the stream do not count.
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r,
        conn->command({"XRANGE", keys_.topic_stream(s.topic), start, "+"}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<TopicMessage> unread,
                            parse_stream_entries(r, s.topic));
    stat.lag = static_cast<std::int64_t>(unread.size());
    // XRANGE returns ids in ascending order, so the first entry is the oldest unread one. With
    // nothing unread the age keeps its default.
    if (!unread.empty())
      stat.oldest_unacked_age_ms = age_at(at, unread[0].created_at);
    out.push_back(std::move(stat));
  }
  return out;
}

}  // namespace tovrin::storage::redis_backend
