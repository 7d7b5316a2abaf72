// SPDX-License-Identifier: Apache-2.0
// Small value types that travel through the storage value with the job
// operations: the listing filters, per-status counts, the record of one
// successful attempt handed
// to a batch completion, and the execution-claim fence that a caller carrying
// an attempt's identity asks the backend to check inside the guarded write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace tovrin::storage {

// The optional filters of the job listings; every one given must hold.
struct JobFilter {
  std::optional<std::int32_t> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;  // matched as "%text%", unescaped
  std::optional<std::string> error_like;
  std::optional<std::int64_t> created_after;   // inclusive
  std::optional<std::int64_t> created_before;  // inclusive
  std::optional<std::string> ns;
};
// Queue name to dispatch-order flag; non-zero serves the queue newest first.
using LifoQueues = std::map<std::string, std::int32_t>;

// Counts of one queue (or of all) by status.
struct QueueStats {
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t dead = 0;
  std::int64_t cancelled = 0;

  bool operator==(const QueueStats&) const = default;
};

// The identity of one dispatched attempt: the claim owner, the job's
// retry_count when it was dispatched and the claim epoch (absent for an
// attempt dispatched without one). A write guarded by a fence changes the
// job only while it is Running at that attempt under that claim.
struct ClaimFence {
  std::string owner;
  std::int32_t attempt = 0;
  std::optional<std::int64_t> epoch;
};

// One job of a batched give-back (ClaimStore::give_back_jobs): due again at
// `due_at`, under the fence of its unstarted attempt.
struct GiveBackJob {
  std::string job_id;
  std::int64_t due_at = 0;
  ClaimFence fence;
};

// The most jobs one step of a batched give-back reads and writes (a SQL
// round, a Redis script), so that a large give-back never builds one huge
// statement or script.
inline constexpr std::size_t kGiveBackChunk = 500;

// One successful attempt, completed by complete_batch.
struct CompletedJob {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  std::int64_t wall_time_ns = 0;
  std::optional<ClaimFence> fence;
};

}  // namespace tovrin::storage
