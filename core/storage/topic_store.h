// SPDX-License-Identifier: Apache-2.0
// TopicStore: topics: declared logs, subscriptions, cursors and leases.
// One role of the storage interface (storage.h); the scheduler, the workers
// and the Python face each depend on the roles they use. Every backend
// builds every operation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/job.h"
#include "core/options/debounce.h"
#include "core/result.h"
#include "core/storage/job_outcomes.h"
#include "core/storage/side_records.h"
#include "core/storage/step_store.h"

namespace tovrin::storage {

class TopicStore {
 public:
  virtual ~TopicStore() = default;

  // topics.cc. Messages get ids that grow in commit order, so a cursor
  // reader never skips a message committed after it read.
  virtual Status declare_topic(
      const std::string& name, TopicMode mode,
      std::optional<std::int64_t> retention_ms) const = 0;
  virtual Result<std::optional<std::pair<std::string, TopicEntry>>> get_topic(
      const std::string& name) const = 0;
  virtual Result<std::vector<std::pair<std::string, TopicEntry>>>
  list_declared_topics() const = 0;
  virtual Status register_subscription(const SubEntry& entry) const = 0;
  virtual Result<bool> set_subscription_active(const std::string& topic,
                                               const std::string& subscription,
                                               bool active) const = 0;
  virtual Result<bool> unsubscribe(const std::string& topic,
                                   const std::string& subscription) const = 0;
  virtual Result<std::vector<SubEntry>> list_subscriptions() const = 0;
  virtual Result<std::vector<SubEntry>> list_topic_subscriptions(
      const std::string& topic) const = 0;
  virtual Result<TopicMessage> append_topic_message(
      const std::string& topic, Bytes payload,
      const std::optional<std::string>& metadata,
      const std::optional<std::string>& notes,
      std::optional<std::int64_t> expires_at) const = 0;
  // Appends `publish.message`, when present, and stores the jobs (as
  // enqueue_unique_batch when idempotent, else as enqueue_batch). SQL does
  // both in one transaction: on failure neither the message nor any job is
  // stored. Redis does so too for an idempotent publish (one MULTI/EXEC);
  // otherwise it writes the jobs first, all or nothing, then the message:
  // a failed append leaves the jobs (each is its subscriber's delivery) and
  // is returned. When idempotent and every job's key is held by a live
  // job, nothing is written and the holders are returned; publishes racing
  // with the same keys store the message once (SQL: the holders are read
  // in the topic's append turn; Redis: the transaction watches the keys).
  // Returns the jobs in request order.
  virtual Result<std::vector<Job>> publish_to_topic(
      TopicPublish publish) const = 0;
  virtual Result<std::vector<TopicMessage>> read_topic_messages(
      const std::string& topic, const std::string& subscription,
      std::int64_t limit) const = 0;
  // Moves a log subscription's cursor forward to `cursor`: false when the
  // subscription is missing, not a log one, or already at or past it. A
  // text that is no message id of the backend, or an id past the newest
  // message the topic ever had (whether or not the purge removed it since),
  // is the config error "invalid cursor: ..." (a reader standing past the
  // end would skip, or on SQL block, every later message).
  virtual Result<bool> ack_topic_cursor(const std::string& topic,
                                        const std::string& subscription,
                                        const std::string& cursor) const = 0;
  // Leases up to `limit` available messages until now + visibility_ms. Every
  // message returned carries the lease's token (TopicMessage::lease_token).
  //
  // Design (lease tokens): a delivery stores the token of the lease that
  // holds it, beside its deadline (SQL: topic_deliveries.lease_token;
  // Redis: the hash pmlease:{topic}:{name}, one field per message, written
  // in the lease script). An ack or nack that names a token settles the
  // delivery only while that token is still the stored one, and clears it:
  // once the lease ran out and another consumer leased the message, or the
  // holder released it, the late answer finds another token (or none) and
  // is refused (false). Without a token an answer settles whatever lease
  // is current, as before tokens existed; a message goes to one consumer at
  // a time only for consumers that name their token.
  virtual Result<std::vector<TopicMessage>> lease_topic_messages(
      const std::string& topic, const std::string& subscription,
      std::int64_t limit, std::int64_t visibility_ms,
      std::int64_t now) const = 0;
  // Marks an unacknowledged delivery done for good. True when this call did.
  virtual Result<bool> ack_message(
      const std::string& topic, const std::string& subscription,
      const std::string& message_id,
      const std::optional<std::string>& lease_token) const = 0;
  // Releases an unacknowledged delivery for the next lease at once. True
  // when this call did.
  virtual Result<bool> nack_message(
      const std::string& topic, const std::string& subscription,
      const std::string& message_id,
      const std::optional<std::string>& lease_token) const = 0;
  virtual Result<std::vector<TopicLogStat>> topic_log_stats() const = 0;
  virtual Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const = 0;
  virtual Result<std::uint64_t> purge_topic_messages(
      std::int64_t now, std::int64_t limit) const = 0;
  virtual Result<std::uint64_t> reap_ephemeral_subscriptions(
      const std::vector<std::string>& live_worker_ids) const = 0;
};

}  // namespace tovrin::storage
