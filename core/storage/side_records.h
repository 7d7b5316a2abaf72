// SPDX-License-Identifier: Apache-2.0
// The small records that the coordination, topic and retention operations
// of the storage value hand back: lock and worker rows, topic messages and
// their lag and backlog figures, and the retention preview. Plain values,
// the same for every backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/records/circuit_breaker_state.h"
#include "core/records/dead_letter.h"
#include "core/records/job_error.h"
#include "core/records/log_entry.h"
#include "core/records/metric.h"
#include "core/records/periodic.h"
#include "core/records/replay.h"
#include "core/records/subscription.h"
#include "core/records/topic.h"

namespace tovrin::storage {

// One held distributed lock; the times are Unix ms.
struct LockInfo {
  std::string lock_name;
  std::string owner_id;
  std::int64_t acquired_at = 0;
  std::int64_t expires_at = 0;
  bool operator==(const LockInfo&) const = default;
};

// One registered worker with its last heartbeat. As a registration,
// last_heartbeat, status and started_at are ignored: the registering
// operation sets them.
struct WorkerRow {
  std::string worker_id;
  std::int64_t last_heartbeat = 0;
  std::string queues;
  std::string status = "active";
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  std::int32_t threads = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<std::int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
  bool operator==(const WorkerRow&) const = default;
};
using WorkerRegistration = WorkerRow;

enum class WorkerStatus : std::uint8_t { kActive, kDraining };
// "active" or "draining". Cannot fail.
std::string_view worker_status_text(WorkerStatus status);

// Keyset cursors of the dead-letter and archive listings: the last entry
// of the previous page, newest first by (time, id).
struct DeadLetterCursor {
  std::int64_t failed_at;
  std::string id;
};
struct ArchivedCursor {
  std::int64_t completed_at;
  std::string id;
};

// One message of a topic's log.
struct TopicMessage {
  std::string id;  // UUIDv7 text: ascending id is publish order
  std::string topic;
  Bytes payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  // Set only on the messages a lease hands out: the identity of that lease,
  // which an ack or nack names so that it settles this lease and no later
  // one (topic_store.h).
  std::optional<std::string> lease_token;
  bool operator==(const TopicMessage&) const = default;
};

// What one topic publish stores: the message for the topic's log when one
// is due (its id and created_at are assigned when stored) and the jobs of
// the fan-out subscriptions. `idempotent` means the jobs carry the unique
// keys of an idempotency key: a live job holding a key stands for its job.
struct TopicPublish {
  std::optional<TopicMessage> message;
  std::vector<NewJob> jobs;
  bool idempotent = false;
};

// Lag of one log subscription behind its topic.
struct TopicLogStat {
  std::string topic;
  std::string subscription;
  std::optional<std::string> cursor;
  std::int64_t lag = 0;  // messages after the cursor
  std::optional<std::int64_t> oldest_unacked_age_ms;
  bool operator==(const TopicLogStat&) const = default;
};

// Jobs of one subscription that are waiting, running or dead.
struct TopicBacklogStat {
  std::string topic;
  std::string subscription;
  std::string task_name;
  std::string queue;
  bool active = true;
  bool durable = true;
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t dead = 0;
  std::optional<std::int64_t> oldest_pending_age_ms;
  bool operator==(const TopicBacklogStat&) const = default;
};

// Cutoffs of the retention preview, one per history table (Unix ms).
struct RetentionCutoffs {
  std::optional<std::int64_t> archived_jobs;
  std::optional<std::int64_t> dead_letter;
  std::optional<std::int64_t> task_logs;
  std::optional<std::int64_t> task_metrics;
  std::optional<std::int64_t> job_errors;
};

// What a retention pass would delete, per table.
struct RetentionCounts {
  std::uint64_t archived_jobs = 0;
  std::uint64_t dead_letter = 0;
  std::uint64_t task_logs = 0;
  std::uint64_t task_metrics = 0;
  std::uint64_t job_errors = 0;
  bool operator==(const RetentionCounts&) const = default;
};

// The rows a retention purge may delete. kEverything: every row of the
// table, whatever its namespace. kNamespace: the rows of one namespace,
// where the rows without a namespace (NULL) are a namespace of their own
// (`ns` absent). kUnowned: job errors whose job is in neither `jobs` nor
// `archived_jobs`, so whose namespace cannot be known; no row of a table
// that carries its own namespace is unowned.
struct PurgeScope {
  enum class Kind : std::uint8_t { kEverything, kNamespace, kUnowned };
  Kind kind = Kind::kEverything;
  std::optional<std::string> ns;  // kNamespace only

  static PurgeScope everything() { return PurgeScope{}; }
  static PurgeScope in_namespace(std::optional<std::string> ns) {
    return PurgeScope{Kind::kNamespace, std::move(ns)};
  }
  static PurgeScope unowned() { return PurgeScope{Kind::kUnowned, {}}; }
  bool operator==(const PurgeScope&) const = default;
};

}  // namespace tovrin::storage
