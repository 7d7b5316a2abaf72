// SPDX-License-Identifier: Apache-2.0
// Topics and subscriptions on both SQL engines: declarations, the
// subscription registry, the message log with its two ways of consuming it
// (reading after a cursor, leasing with a visibility timeout) and the
// figures and purge built on it.
//
// Design
//   A cursor reader acknowledges "everything up to id X". That loses nothing
//   only if no message can commit later with an id below X, so a message id
//   is made under the write lock ("BEGIN IMMEDIATE") and, should the clock
//   or another process have produced a larger one already, raised past the
//   topic's newest id: ids follow commit order. PostgreSQL has no write
//   lock, so appenders of one topic take a transaction-scoped advisory
//   lock instead (writer_locks.h). Each append also raises the topic's
//   head (topic_heads), the newest id it ever had, which the purge never
//   removes: a cursor may stand at most there, as on Redis, where a stream
//   keeps its last id (migration 0021 brought the cursors of older stores
//   within their heads). Leasing runs its selection and delivery upserts
//   under the write lock (or the subscription's advisory lock), and each
//   upsert leases only a message that is still leasable and returns it, so
//   no message is leased to two consumers by overlapping calls; the
//   delivery keeps the token of the lease that holds it (topic_store.h).
#include <map>
#include <set>

#include "core/clock.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/shared_writes.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/dead_letters.h"
#include "core/storage/statements/jobs.h"
#include "core/storage/statements/topic_deliveries.h"
#include "core/storage/statements/topic_heads.h"
#include "core/storage/statements/topic_messages.h"
#include "core/storage/statements/topic_subscriptions.h"
#include "core/storage/statements/topics.h"
#include "core/storage/statements/writer_locks.h"
#include "core/uuid7.h"

namespace tovrin::storage::sqlops {

namespace {

// Ids per DELETE of the purge, well under SQLite's bound-variable limit.
constexpr std::size_t kPurgeChunk = 500;

using Key = std::pair<std::string, std::string>;  // (topic, subscription)

Result<std::vector<TopicMessage>> messages(Session& conn,
                                           const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  std::vector<TopicMessage> out;
  out.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(TopicMessage m,
                            sql::topic_messages::message_from_row(row));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<SubEntry>> subscriptions(Session& conn,
                                            const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  std::vector<SubEntry> out;
  out.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(SubEntry e,
                            sql::topic_subscriptions::subscription_from_row(row));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<std::string>> ids_of(Session& conn,
                                        const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(std::string id, row.text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

// The smallest UUID text above `id` that keeps its version and variant
// digits: every other digit counted up by one, the random bits first and
// then, should they all be set, the time. None only above the year 10889.
std::optional<std::string> next_id(std::string id) {
  if (id.size() != 36) return std::nullopt;
  for (std::size_t i = 36; i-- > 0;) {
    char& c = id[i];
    if (c == '-' || i == 14 || i == 19) continue;  // version, variant
    if (c == 'f') {
      c = '0';
      continue;
    }
    c = (c == '9') ? 'a' : static_cast<char>(c + 1);
    return id;
  }
  return std::nullopt;
}

// The signed difference now - then, floored at 0.
std::int64_t age(std::int64_t now, std::int64_t then) {
  const std::int64_t d = sat_sub(now, then);
  return d < 0 ? 0 : d;
}

// The larger of `a` and `b`, an absent one counting as the smallest.
void raise_to(std::optional<std::string>& a, std::optional<std::string> b) {
  if (b && (!a || *b > *a)) a = std::move(b);
}

// The newest id `topic` ever had: its head, or its newest stored message
// (a topic whose messages predate the heads, or were written around them).
// None when it never had a message.
Result<std::optional<std::string>> newest_id(Session& conn,
                                             const std::string& topic) {
  std::optional<std::string> newest;
  for (const sql::Statement& st :
       {sql::topic_heads::select_last_id(conn.dialect(), topic),
        sql::topic_messages::select_max_id(conn.dialect(), topic)}) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
    if (rows.empty()) continue;
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> id, rows[0].opt_text(0));
    raise_to(newest, std::move(id));
  }
  return newest;
}

}  // namespace

Status take_append_turn(Session& conn, const std::string& topic) {
  if (std::optional<sql::Statement> turn = sql::writer_locks::hold_until_commit(
          conn.dialect(), "topic-append:" + topic)) {
    TOVRIN_TRY(query(conn, *turn));
  }
  return ok_status();
}

Result<TopicMessage> append_message(Session& conn, TopicMessage draft,
                                    std::int64_t now) {
  // Appenders of one topic take turns until commit where SQLite's write
  // lock does not already make them, so the newest id read below is the
  // newest that will ever commit before this one.
  TOVRIN_TRY(take_append_turn(conn, draft.topic));
  draft.id = new_uuid_v7();
  // The id must sort after every id a reader may already stand on (a
  // clock that stepped back would otherwise give an id below a cursor,
  // never read): the newest the topic ever had (its head, kept when the
  // purge removes that message), and the cursors of its log subscriptions,
  // which a process of an earlier release may have left past the head (it
  // raised no head, and took any cursor). A cursor with no id left above it
  // names no message: it is passed over, so that no reader stops a publish.
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> floor,
                          newest_id(conn, draft.topic));
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> cursors,
      query(conn, sql::topic_subscriptions::select_cursors_of_topic(
                      conn.dialect(), draft.topic)));
  for (const sql::SqlRow& row : cursors) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> cursor, row.opt_text(0));
    if (cursor && next_id(*cursor)) raise_to(floor, std::move(cursor));
  }
  if (floor && draft.id <= *floor) {
    std::optional<std::string> above = next_id(*floor);
    if (!above) {
      return CoreError::storage("no message id left above " + *floor);
    }
    draft.id = std::move(*above);
  }
  draft.created_at = now;
  TOVRIN_TRY(execute(conn, sql::topic_messages::insert(conn.dialect(), draft)));
  TOVRIN_TRY(execute(
      conn, sql::topic_heads::raise(conn.dialect(), draft.topic, draft.id)));
  return draft;
}

Status SqlBackend::declare_topic(
    const std::string& name, TopicMode mode,
    std::optional<std::int64_t> retention_ms) const {
  if (mode != TopicMode::kLog) {
    return CoreError::config("only \"log\" topics are declarable, got " +
                             std::string(topic_mode_display(mode)));
  }
  if (retention_ms && *retention_ms < 0) {
    return CoreError::config("topic retention_ms must be non-negative");
  }
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease, sql::topics::upsert_on_name(dialect(), name,
                                                         retention_ms, now)));
  return ok_status();
}

Result<std::optional<std::pair<std::string, TopicEntry>>>
SqlBackend::get_topic(const std::string& name) const {
  using Out = std::optional<std::pair<std::string, TopicEntry>>;
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::topics::select_by_name(dialect(), name)));
  if (rows.empty()) return Out();
  TOVRIN_ASSIGN_OR_RETURN(sql::topics::TopicRow row,
                          sql::topics::topic_from_row(rows[0]));
  return Out(std::pair(std::move(row.name), std::move(row.entry)));
}

Result<std::vector<std::pair<std::string, TopicEntry>>>
SqlBackend::list_declared_topics() const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows,
                          query(*lease, sql::topics::select_all(dialect())));
  std::vector<std::pair<std::string, TopicEntry>> out;
  out.reserve(rows.size());
  for (const sql::SqlRow& r : rows) {
    TOVRIN_ASSIGN_OR_RETURN(sql::topics::TopicRow row,
                            sql::topics::topic_from_row(r));
    out.emplace_back(std::move(row.name), std::move(row.entry));
  }
  return out;
}

Status SqlBackend::register_subscription(const SubEntry& entry) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease,
                     sql::topic_subscriptions::upsert_on_topic_subscription_name(
                         dialect(), entry)));
  return ok_status();
}

Result<bool> SqlBackend::set_subscription_active(
    const std::string& topic, const std::string& subscription,
    bool active) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease,
              sql::topic_subscriptions::update_active_by_topic_subscription_name(
                  dialect(), topic, subscription, active)));
  return changed > 0;
}

Result<bool> SqlBackend::unsubscribe(const std::string& topic,
                                        const std::string& subscription) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t removed,
      execute(*lease, sql::topic_subscriptions::
                          delete_by_topic_and_subscription_name(
                              dialect(), topic, subscription)));
  return removed > 0;
}

Result<std::vector<SubEntry>> SqlBackend::list_subscriptions() const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return subscriptions(*lease, sql::topic_subscriptions::select_all(dialect()));
}

Result<std::vector<SubEntry>> SqlBackend::list_topic_subscriptions(
    const std::string& topic) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return subscriptions(
      *lease, sql::topic_subscriptions::select_active_by_topic(dialect(), topic));
}

Result<TopicMessage> SqlBackend::append_topic_message(
    const std::string& topic, Bytes payload,
    const std::optional<std::string>& metadata,
    const std::optional<std::string>& notes,
    std::optional<std::int64_t> expires_at) const {
  TopicMessage draft;
  draft.topic = topic;
  draft.payload = std::move(payload);
  draft.metadata = metadata;
  draft.notes = notes;
  draft.expires_at = expires_at;
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&] {
    return append_message(conn, std::move(draft), now());
  });
}

Result<std::vector<TopicMessage>> SqlBackend::read_topic_messages(
    const std::string& topic, const std::string& subscription,
    std::int64_t limit) const {
  if (limit < 1) return std::vector<TopicMessage>();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(conn, sql::topic_subscriptions::select_cursor(conn.dialect(), topic,
                                                          subscription)));
  // No such log subscription (absent, or fan-out).
  if (rows.empty()) return std::vector<TopicMessage>();
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> cursor,
                          rows[0].opt_text(0));
  return messages(conn, sql::topic_messages::select_after_cursor(
                            conn.dialect(), topic, cursor, limit));
}

Result<bool> SqlBackend::ack_topic_cursor(const std::string& topic,
                                             const std::string& subscription,
                                             const std::string& cursor) const {
  // Log order is text order of ids: any other text would stand the reader
  // past messages it never read (or before all of them).
  if (!is_uuid_text(cursor)) {
    return CoreError::config("invalid cursor: " + cursor);
  }
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> found,
      query(conn, sql::topic_subscriptions::select_cursor(conn.dialect(), topic,
                                                          subscription)));
  if (found.empty()) return false;  // no such log subscription
  // Past the newest id the topic ever had, the cursor would name no
  // message: every later append would have to find an id above it (and
  // past "ffffffff-..." none is left). The head only grows, so a cursor
  // judged within it here stays within it.
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> newest,
                          newest_id(conn, topic));
  if (!newest || cursor > *newest) {
    return CoreError::config("invalid cursor: " + cursor +
                             " is past the last message of topic '" + topic +
                             "'");
  }
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(conn, sql::topic_subscriptions::
                        update_cursor_by_topic_subscription_name_mode_cursor(
                            conn.dialect(), topic, subscription, cursor)));
  return changed > 0;
}

Result<std::vector<TopicMessage>> SqlBackend::lease_topic_messages(
    const std::string& topic, const std::string& subscription,
    std::int64_t limit, std::int64_t visibility_ms, std::int64_t now) const {
  using Out = std::vector<TopicMessage>;
  if (limit < 1) return Out();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> found,
      query(conn, sql::topic_subscriptions::select_name_by_key_and_mode(
                      conn.dialect(), topic, subscription)));
  if (found.empty()) return Out();
  const std::string token = new_uuid_v7();
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<Out> {
    // Leasers of one subscription take turns until commit (SQLite's write
    // lock does so already), so a turn's selection sees every lease of the
    // turns before it.
    if (std::optional<sql::Statement> turn =
            sql::writer_locks::hold_until_commit(
                conn.dialect(), "lease:" + topic + "\n" + subscription)) {
      TOVRIN_TRY(query(conn, *turn));
    }
    TOVRIN_ASSIGN_OR_RETURN(
        Out candidates,
        messages(conn,
                 sql::topic_messages::select_undelivered_for_subscription(
                     conn.dialect(), topic, subscription, now, limit)));
    // The upsert leases a message only while it is unleased, or its lease
    // ran out unacknowledged, and returns only what it leased: a message
    // that another consumer leased since the selection is left out.
    Out leased;
    leased.reserve(candidates.size());
    for (TopicMessage& m : candidates) {
      TOVRIN_ASSIGN_OR_RETURN(
          std::vector<sql::SqlRow> won,
          query(conn, sql::topic_deliveries::lease_if_leasable(
                          conn.dialect(), topic, subscription, m.id, now,
                          visibility_ms, token)));
      if (won.empty()) continue;
      m.lease_token = token;
      leased.push_back(std::move(m));
    }
    return leased;
  });
}

Result<bool> SqlBackend::ack_message(
    const std::string& topic, const std::string& subscription,
    const std::string& message_id,
    const std::optional<std::string>& lease_token) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease,
              sql::topic_deliveries::
                  update_acked_by_topic_subscription_name_message_id_acked(
                      dialect(), topic, subscription, message_id,
                      lease_token)));
  return changed > 0;
}

Result<bool> SqlBackend::nack_message(
    const std::string& topic, const std::string& subscription,
    const std::string& message_id,
    const std::optional<std::string>& lease_token) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease,
              sql::topic_deliveries::
                  update_lease_expires_at_by_topic_subscription_name_message_id_acked(
                      dialect(), topic, subscription, message_id,
                      lease_token)));
  return changed > 0;
}

Result<std::vector<TopicLogStat>> SqlBackend::topic_log_stats() const {
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> subs,
      query(conn, sql::topic_subscriptions::select_cursors_by_mode(conn.dialect())));
  std::vector<TopicLogStat> out;
  out.reserve(subs.size());
  for (const sql::SqlRow& row : subs) {
    TopicLogStat stat;
    TOVRIN_ASSIGN_OR_RETURN(stat.topic, row.text(0));
    TOVRIN_ASSIGN_OR_RETURN(stat.subscription, row.text(1));
    TOVRIN_ASSIGN_OR_RETURN(stat.cursor, row.opt_text(2));
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<sql::SqlRow> counts,
        query(conn, sql::topic_messages::count_after_cursor(
                        conn.dialect(), stat.topic, stat.cursor)));
    if (!counts.empty()) {
      TOVRIN_ASSIGN_OR_RETURN(stat.lag, counts[0].bigint(0));
      TOVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> oldest,
                              counts[0].opt_bigint(1));
      if (oldest) stat.oldest_unacked_age_ms = age(now, *oldest);
    }
    out.push_back(std::move(stat));
  }
  return out;
}

Result<std::vector<TopicBacklogStat>> SqlBackend::topic_backlog_stats()
    const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<SubEntry> subs,
      subscriptions(conn, sql::topic_subscriptions::select_all(conn.dialect())));
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> live,
      query(conn, sql::jobs::count_per_topic_subscription_status(conn.dialect())));
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> oldest,
      query(conn, sql::jobs::oldest_per_topic_subscription(conn.dialect())));
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> dead_rows,
      query(conn, sql::dead_letter::count_per_topic_subscription(conn.dialect())));
  const std::int64_t now = this->now();

  std::map<Key, TopicBacklogStat> by_key;
  for (const SubEntry& s : subs) {
    TopicBacklogStat& stat = by_key[Key(s.topic, s.subscription_name)];
    stat.topic = s.topic;
    stat.subscription = s.subscription_name;
    stat.task_name = s.task_name;
    stat.queue = s.queue;
    stat.active = s.active;
    stat.durable = s.durable;
  }
  // Counts for a pair with no subscription are dropped.
  auto find = [&](const sql::SqlRow& row) -> Result<TopicBacklogStat*> {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> topic, row.opt_text(0));
    TOVRIN_ASSIGN_OR_RETURN(std::string sub, row.text(1));
    auto it = by_key.find(Key(topic.value_or(""), sub));
    return it == by_key.end() || !topic ? nullptr : &it->second;
  };
  for (const sql::SqlRow& row : live) {
    TOVRIN_ASSIGN_OR_RETURN(TopicBacklogStat * stat, find(row));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t status, row.bigint(2));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t count, row.bigint(3));
    if (stat == nullptr) continue;
    if (status == 0) stat->pending = count;
    if (status == 1) stat->running = count;
  }
  for (const sql::SqlRow& row : oldest) {
    TOVRIN_ASSIGN_OR_RETURN(TopicBacklogStat * stat, find(row));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> min_created,
                            row.opt_bigint(2));
    if (stat != nullptr && min_created) {
      stat->oldest_pending_age_ms = age(now, *min_created);
    }
  }
  for (const sql::SqlRow& row : dead_rows) {
    TOVRIN_ASSIGN_OR_RETURN(TopicBacklogStat * stat, find(row));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t count, row.bigint(2));
    if (stat != nullptr) stat->dead = count;
  }
  std::vector<TopicBacklogStat> out;
  out.reserve(by_key.size());
  for (auto& [key, stat] : by_key) out.push_back(std::move(stat));
  return out;
}

namespace {

// The body of purge_topic_messages, inside its transaction.
Result<std::uint64_t> purge_chosen_messages(Session& conn, std::int64_t now,
                                            std::int64_t limit) {
  const std::size_t cap = static_cast<std::size_t>(limit);

  // One consumed position per topic: the smallest cursor, or none when some
  // log subscription has consumed nothing.
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> cursor_rows,
      query(conn, sql::topic_subscriptions::select_topic_cursor_by_mode(conn.dialect())));
  std::map<std::string, std::optional<std::string>> position;
  for (const sql::SqlRow& row : cursor_rows) {
    TOVRIN_ASSIGN_OR_RETURN(std::string topic, row.text(0));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> cursor, row.opt_text(1));
    auto [it, fresh] = position.try_emplace(topic, cursor);
    if (fresh) continue;
    if (!cursor || !it->second) {
      it->second.reset();
    } else if (*cursor < *it->second) {
      it->second = cursor;
    }
  }

  std::set<std::string> chosen;
  auto room = [&] {
    return static_cast<std::int64_t>(cap - std::min(cap, chosen.size()));
  };
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::string> expired,
      ids_of(conn, sql::topic_messages::select_ids_expired(conn.dialect(), now, limit)));
  chosen.insert(expired.begin(), expired.end());

  for (const auto& [topic, pos] : position) {
    if (room() <= 0) break;
    if (!pos) continue;
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<std::string> ids,
        ids_of(conn, sql::topic_messages::select_ids_by_topic_up_to(
                         conn.dialect(), topic, *pos, room())));
    chosen.insert(ids.begin(), ids.end());
  }

  if (room() > 0) {
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<sql::SqlRow> pairs,
        query(conn,
              sql::topic_deliveries::select_topic_subscription_pairs(conn.dialect())));
    std::map<std::string, std::set<std::string>> leasing;
    for (const sql::SqlRow& row : pairs) {
      TOVRIN_ASSIGN_OR_RETURN(std::string topic, row.text(0));
      TOVRIN_ASSIGN_OR_RETURN(std::string sub, row.text(1));
      leasing[topic].insert(std::move(sub));
    }
    std::map<std::string, std::set<std::string>> log_subs;
    if (!leasing.empty()) {
      TOVRIN_ASSIGN_OR_RETURN(
          std::vector<sql::SqlRow> log_rows,
          query(conn, sql::topic_subscriptions::select_pairs_by_mode(conn.dialect())));
      for (const sql::SqlRow& row : log_rows) {
        TOVRIN_ASSIGN_OR_RETURN(std::string topic, row.text(0));
        TOVRIN_ASSIGN_OR_RETURN(std::string sub, row.text(1));
        log_subs[topic].insert(std::move(sub));
      }
    }
    for (const auto& [topic, consumers] : leasing) {
      if (room() <= 0) break;
      // A log subscription without delivery rows reads by cursor or has
      // leased nothing yet: it has not finished with anything.
      bool all_lease = true;
      for (const std::string& sub : log_subs[topic]) {
        if (consumers.count(sub) == 0) all_lease = false;
      }
      if (!all_lease) continue;
      TOVRIN_ASSIGN_OR_RETURN(
          std::vector<std::string> oldest,
          ids_of(conn, sql::topic_messages::select_ids_by_topic_oldest_first(
                           conn.dialect(), topic, room())));
      if (oldest.empty()) continue;
      TOVRIN_ASSIGN_OR_RETURN(
          std::vector<sql::SqlRow> acked,
          query(conn, sql::topic_deliveries::count_acked_per_message(
                          conn.dialect(), topic, std::move(oldest))));
      for (const sql::SqlRow& row : acked) {
        TOVRIN_ASSIGN_OR_RETURN(std::string id, row.text(0));
        TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, row.bigint(1));
        if (n == static_cast<std::int64_t>(consumers.size())) {
          chosen.insert(std::move(id));
        }
      }
    }
  }

  if (chosen.empty()) return std::uint64_t{0};
  const std::vector<std::string> ids(chosen.begin(), chosen.end());
  std::uint64_t deleted = 0;
  for (std::size_t i = 0; i < ids.size(); i += kPurgeChunk) {
    const std::size_t end = std::min(ids.size(), i + kPurgeChunk);
    sql::IdSet chunk(ids.begin() + static_cast<std::ptrdiff_t>(i),
                     ids.begin() + static_cast<std::ptrdiff_t>(end));
    TOVRIN_ASSIGN_OR_RETURN(
        std::int64_t n,
        execute(conn, sql::topic_messages::delete_id_in(conn.dialect(), chunk)));
    deleted += static_cast<std::uint64_t>(n);
    TOVRIN_TRY(execute(conn, sql::topic_deliveries::delete_message_id_in(
                                 conn.dialect(), std::move(chunk))));
  }
  return deleted;
}

}  // namespace

Result<std::uint64_t> SqlBackend::purge_topic_messages(
    std::int64_t now, std::int64_t limit) const {
  if (limit < 1) return std::uint64_t{0};
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  // One transaction: the choice is made on one snapshot, and a message and
  // its delivery rows go together (a failure between them would leave
  // deliveries of a message that no longer exists).
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<std::uint64_t> {
    return purge_chosen_messages(conn, now, limit);
  });
}


Result<std::uint64_t> SqlBackend::reap_ephemeral_subscriptions(
    const std::vector<std::string>& live_worker_ids) const {
  // With no live worker known every owner would look dead: reap nothing.
  std::optional<sql::Statement> st = sql::topic_subscriptions::reap_orphaned(
      dialect(), live_worker_ids, now());
  if (!st) return std::uint64_t{0};
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t removed, execute(*lease, *st));
  return static_cast<std::uint64_t>(removed);
}

}  // namespace tovrin::storage::sqlops
