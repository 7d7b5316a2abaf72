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
#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/dead_letters.h"
#include "core/storage/statements/distributed_locks.h"
#include "core/storage/statements/topic_messages.h"
#include "core/storage/statements/workers.h"

namespace tovrin::storage {

// lock_name, owner_id, acquired_at, expires_at (Unix ms).
using LockInfo = sql::distributed_locks::LockRow;

// One `workers` row. As a registration, last_heartbeat, status and
// started_at are ignored: the registering operation sets them.
using WorkerRow = sql::workers::WorkerRow;
using WorkerRegistration = sql::workers::WorkerRow;

enum class WorkerStatus : std::uint8_t { kActive, kDraining };
// "active" or "draining". Cannot fail.
std::string_view worker_status_text(WorkerStatus status);

// Keyset cursors of the dead-letter and archive listings.
using DeadLetterCursor = sql::dead_letter::FailedCursor;
using ArchivedCursor = sql::archived_jobs::CompletedCursor;

// One message of a topic's log.
using TopicMessage = sql::topic_messages::MessageRow;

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

}  // namespace tovrin::storage
