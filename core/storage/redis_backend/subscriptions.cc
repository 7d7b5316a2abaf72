// SPDX-License-Identifier: Apache-2.0
// Topic subscriptions on Redis: the registry (documents sub:{topic}:{name}
// indexed by subs:all, subs:by_topic and subs:by_owner), the leases with
// which a log subscription consumes its topic's stream (the delivery hash
// pmdeliv:{topic}:{name}: "acked", or the lease deadline in ms, "0" once
// released; beside it the hash pmlease:{topic}:{name}: the token of the
// lease that holds each leased, unsettled message), the backlog figures
// and the reaping of ephemeral subscriptions whose worker is gone.
//
// A registry change is one MULTI/EXEC under WATCH of the document, so a
// registration racing a cursor move or a pause loses neither. A lease, an
// ack and a nack are each one script: a message is leased to one consumer
// at a time, an ack is never undone by a release that read before it, and
// an answer that names a lease token settles only that lease.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/clock.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/pubsub.h"
#include "core/storage/redis_backend/script.h"
#include "core/uuid7.h"

namespace tovrin::storage::redis_backend {

namespace {

// Stream entries one XRANGE of a lease reads at most: a large limit pages
// (the page size is passed as text, never as a Lua number, which Redis
// cannot take back as an integer past 2^53).
constexpr std::int64_t kLeasePage = 1000;

// KEYS: 1 stream, 2 delivery hash, 3 lease token hash. ARGV: 1 limit,
// 2 now, 3 lease deadline, 4 page size, 5 lease token. Walks the stream
// from its start, leasing every message that is neither acknowledged nor
// leased past now, until `limit` are leased. Reply: the leased entries, as
// XRANGE gives them.
const Script& lease_script() {
  static const Script s(R"lua(
local limit = tonumber(ARGV[1])
local now = tonumber(ARGV[2])
local page_size = tonumber(ARGV[4])
local leased = {}
local start = '-'
while #leased < limit do
  local page = redis.call('XRANGE', KEYS[1], start, '+', 'COUNT', ARGV[4])
  if #page == 0 then break end
  for _, entry in ipairs(page) do
    if #leased >= limit then break end
    local state = redis.call('HGET', KEYS[2], entry[1])
    local busy = state == 'acked'
    if state and not busy and string.match(state, '^[+-]?%d+$') then
      busy = tonumber(state) > now
    end
    if not busy then
      redis.call('HSET', KEYS[2], entry[1], ARGV[3])
      redis.call('HSET', KEYS[3], entry[1], ARGV[5])
      leased[#leased + 1] = entry
    end
  end
  if #page < page_size then break end
  start = '(' .. page[#page][1]
end
return leased
)lua");
  return s;
}

// KEYS: 1 delivery hash, 2 lease token hash. ARGV: 1 message id, 2 state
// to write, 3 '1' when a lease token is named, 4 the token. Writes only
// over a lease (never over no state or "acked") and, with a token, only
// while that token holds the message; the token goes with the lease.
// Reply: 1 written, else 0.
const Script& settle_script() {
  static const Script s(R"lua(
local state = redis.call('HGET', KEYS[1], ARGV[1])
if not state or state == 'acked' then return 0 end
if ARGV[3] == '1' and redis.call('HGET', KEYS[2], ARGV[1]) ~= ARGV[4] then
  return 0
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
redis.call('HDEL', KEYS[2], ARGV[1])
return 1
)lua");
  return s;
}

std::string member_of(const std::string& topic, const std::string& name) {
  return topic + "|" + name;
}

CoreError kept_changing(const std::string& topic, const std::string& name) {
  return CoreError::redis("subscription " + member_of(topic, name) +
                          " kept changing; gave up after " +
                          std::to_string(kCasAttempts) + " attempts");
}

// The registry removal of one subscription, for a MULTI/EXEC.
void removal(const KeySpace& keys, const SubEntry& s, std::vector<Argv>& out) {
  const std::string member = member_of(s.topic, s.subscription_name);
  out.push_back({"DEL", keys.sub(s.topic, s.subscription_name)});
  out.push_back({"SREM", keys.subs_by_topic(s.topic), s.subscription_name});
  out.push_back({"SREM", keys.subs_all(), member});
  if (s.owner_worker_id) {
    out.push_back({"SREM", keys.subs_by_owner(*s.owner_worker_id), member});
  }
}

}  // namespace

Result<std::vector<SubEntry>> RedisBackend::load_subscriptions(
    RedisConnection& conn,
    const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::vector<SubEntry> out;
  if (pairs.empty()) return out;
  std::vector<Argv> gets;
  gets.reserve(pairs.size());
  for (const auto& [topic, name] : pairs)
    gets.push_back({"GET", keys_.sub(topic, name)});
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn.pipeline(gets));
  for (const Reply& r : replies) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                            r.as_optional_text());
    if (!text) continue;  // deleted behind the index
    TOVRIN_ASSIGN_OR_RETURN(SubEntry entry, json::decode<SubEntry>(*text));
    out.push_back(std::move(entry));
  }
  return out;
}

Status RedisBackend::register_subscription(const SubEntry& entry) const {
  TOVRIN_TRY(check_name_part("topic", entry.topic));
  TOVRIN_TRY(check_name_part("subscription", entry.subscription_name));
  const std::string key = keys_.sub(entry.topic, entry.subscription_name);
  const std::string member = member_of(entry.topic, entry.subscription_name);
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_TRY(conn->command({"WATCH", key}));
    conn->set_watching(true);
    TOVRIN_ASSIGN_OR_RETURN(
        std::optional<StoredSub> old,
        read_sub(*conn, keys_, entry.topic, entry.subscription_name));
    SubEntry doc = entry;
    doc.mode = entry.is_log() ? "log" : "fanout";
    doc.cursor.reset();
    std::optional<std::string> previous_owner;
    if (old) {
      // Registering again updates the settings and the owner and resumes
      // a paused subscription; its creation time and cursor stay.
      doc.created_at = old->entry.created_at;
      doc.cursor = old->entry.cursor;
      previous_owner = old->entry.owner_worker_id;
    }
    std::vector<Argv> commands = {
        {"SET", key, json::encode(doc)},
        {"SADD", keys_.subs_by_topic(entry.topic), entry.subscription_name},
        {"SADD", keys_.subs_all(), member}};
    if (previous_owner && previous_owner != doc.owner_worker_id) {
      commands.push_back(
          {"SREM", keys_.subs_by_owner(*previous_owner), member});
    }
    if (doc.owner_worker_id) {
      commands.push_back(
          {"SADD", keys_.subs_by_owner(*doc.owner_worker_id), member});
    }
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<Reply>> done,
                            conn->transaction(commands));
    if (done) return ok_status();
  }
  return kept_changing(entry.topic, entry.subscription_name);
}

Result<bool> RedisBackend::unsubscribe(const std::string& topic,
                                       const std::string& subscription) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_TRY(conn->command({"WATCH", keys_.sub(topic, subscription)}));
    conn->set_watching(true);
    TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredSub> old,
                            read_sub(*conn, keys_, topic, subscription));
    if (!old) {
      conn->reset_state();
      return false;
    }
    SubEntry keyed = old->entry;
    keyed.topic = topic;
    keyed.subscription_name = subscription;
    std::vector<Argv> commands;
    removal(keys_, keyed, commands);
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<Reply>> done,
                            conn->transaction(commands));
    if (done) return true;
  }
  return kept_changing(topic, subscription);
}

Result<bool> RedisBackend::set_subscription_active(
    const std::string& topic, const std::string& subscription,
    bool active) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredSub> sub,
                            read_sub(*conn, keys_, topic, subscription));
    if (!sub) return false;
    SubEntry updated = sub->entry;
    updated.active = active;
    TOVRIN_ASSIGN_OR_RETURN(bool written,
                            rewrite_sub(*conn, keys_, *sub, updated));
    if (written) return true;
  }
  return kept_changing(topic, subscription);
}

Result<std::vector<SubEntry>> RedisBackend::list_subscriptions() const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> all,
                          members(*conn, keys_.subs_all()));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& m : all) {
    const std::size_t bar = m.find('|');
    if (bar == std::string::npos) continue;
    pairs.emplace_back(m.substr(0, bar), m.substr(bar + 1));
  }
  // A stable order: by topic, then name.
  std::sort(pairs.begin(), pairs.end());
  return load_subscriptions(*conn, pairs);
}

Result<std::vector<SubEntry>> RedisBackend::list_topic_subscriptions(
    const std::string& topic) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> names,
                          members(*conn, keys_.subs_by_topic(topic)));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string& n : names) pairs.emplace_back(topic, std::move(n));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<SubEntry> subs,
                          load_subscriptions(*conn, pairs));
  std::erase_if(subs, [](const SubEntry& s) { return !s.active; });
  std::sort(subs.begin(), subs.end(), [](const SubEntry& a, const SubEntry& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.subscription_name < b.subscription_name;
  });
  return subs;
}

Result<std::vector<TopicMessage>> RedisBackend::lease_topic_messages(
    const std::string& topic, const std::string& subscription,
    std::int64_t limit, std::int64_t visibility_ms, std::int64_t now) const {
  std::vector<TopicMessage> none;
  if (limit < 1) return none;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredSub> sub,
                          read_sub(*conn, keys_, topic, subscription));
  if (!sub || !sub->entry.is_log()) return none;
  const std::string token = new_uuid_v7();
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, run_script(*conn, lease_script(),
                          {keys_.topic_stream(topic),
                           keys_.deliveries(topic, subscription),
                           keys_.lease_tokens(topic, subscription)},
                          {std::to_string(limit), std::to_string(now),
                           std::to_string(sat_add(now, visibility_ms)),
                           std::to_string(std::min(limit, kLeasePage)),
                           token}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<TopicMessage> leased,
                          parse_stream_entries(r, topic));
  for (TopicMessage& m : leased) m.lease_token = token;
  return leased;
}

Result<bool> RedisBackend::settle_message(
    const std::string& topic, const std::string& subscription,
    const std::string& message_id, const std::string& state,
    const std::optional<std::string>& lease_token) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, run_script(*conn, settle_script(),
                          {keys_.deliveries(topic, subscription),
                           keys_.lease_tokens(topic, subscription)},
                          {message_id, state, lease_token ? "1" : "",
                           lease_token.value_or("")}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  return n == 1;
}

Result<bool> RedisBackend::ack_message(
    const std::string& topic, const std::string& subscription,
    const std::string& message_id,
    const std::optional<std::string>& lease_token) const {
  return settle_message(topic, subscription, message_id, "acked", lease_token);
}

Result<bool> RedisBackend::nack_message(
    const std::string& topic, const std::string& subscription,
    const std::string& message_id,
    const std::optional<std::string>& lease_token) const {
  // Released: available again at once ("0", never an empty state).
  return settle_message(topic, subscription, message_id, "0", lease_token);
}

Result<std::vector<TopicBacklogStat>> RedisBackend::topic_backlog_stats()
    const {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<SubEntry> subs, list_subscriptions());
  std::vector<TopicBacklogStat> out;
  if (subs.empty()) return out;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  const std::int64_t at = now();
  std::vector<Argv> commands;
  commands.reserve(subs.size() * 4);
  for (const SubEntry& s : subs) {
    const std::string& t = s.topic;
    const std::string& n = s.subscription_name;
    commands.push_back({"ZCARD", keys_.sub_backlog("pending", t, n)});
    commands.push_back({"SCARD", keys_.sub_backlog("running", t, n)});
    commands.push_back({"SCARD", keys_.sub_backlog("dead", t, n)});
    commands.push_back(
        {"ZRANGE", keys_.sub_backlog("pending", t, n), "0", "0", "WITHSCORES"});
  }
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn->pipeline(commands));
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const SubEntry& s = subs[i];
    TopicBacklogStat stat;
    stat.topic = s.topic;
    stat.subscription = s.subscription_name;
    stat.task_name = s.task_name;
    stat.queue = s.queue;
    stat.active = s.active;
    stat.durable = s.durable;
    TOVRIN_ASSIGN_OR_RETURN(stat.pending, replies[4 * i].as_int());
    TOVRIN_ASSIGN_OR_RETURN(stat.running, replies[4 * i + 1].as_int());
    TOVRIN_ASSIGN_OR_RETURN(stat.dead, replies[4 * i + 2].as_int());
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> oldest,
                            replies[4 * i + 3].as_texts());
    if (oldest.size() == 2) {
      const double score = std::strtod(oldest[1].c_str(), nullptr);
      const std::int64_t created =
          score != score     ? 0
          : score >= 9.2e18  ? kMaxMillis
          : score <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                             : static_cast<std::int64_t>(score);
      stat.oldest_pending_age_ms = age_at(at, created);
    }
    out.push_back(std::move(stat));
  }
  return out;
}

Result<std::uint64_t> RedisBackend::reap_ephemeral_subscriptions(
    const std::vector<std::string>& live_worker_ids) const {
  // With no live worker known every owner would look dead: reap nothing.
  if (live_worker_ids.empty()) return std::uint64_t{0};
  TOVRIN_ASSIGN_OR_RETURN(std::vector<SubEntry> subs, list_subscriptions());
  const std::int64_t cutoff = sat_sub(now(), 60'000);
  std::vector<Argv> commands;
  std::uint64_t reaped = 0;
  for (const SubEntry& s : subs) {
    if (s.durable || !s.owner_worker_id || s.created_at >= cutoff ||
        std::find(live_worker_ids.begin(), live_worker_ids.end(),
                  *s.owner_worker_id) != live_worker_ids.end()) {
      continue;
    }
    removal(keys_, s, commands);
    ++reaped;
  }
  if (reaped == 0) return reaped;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<Reply>> done,
                          conn->transaction(commands));
  (void)done;  // nothing is WATCHed: EXEC always runs
  return reaped;
}

}  // namespace tovrin::storage::redis_backend
