// SPDX-License-Identifier: Apache-2.0
// Run states and node statuses, stored and exchanged by their lower-case
// texts (SQL columns, Redis fields and index keys, Python strings). Parsing
// is exact and case-sensitive; each caller decides what an unknown text
// means (the row decoders read it as Pending, the run listing refuses it).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrin::workflows {

enum class WorkflowRunState : std::uint8_t {
  kPending = 0,
  kRunning,
  kPaused,
  kCompleted,
  kCompletedWithFailures,
  kFailed,
  kCancelled,
  kCompensating,
  kCompensated,
  kCompensationFailed,
};

enum class WorkflowNodeStatus : std::uint8_t {
  kPending = 0,
  kRunning,
  kCompleted,
  kFailed,
  kSkipped,
  kWaitingApproval,
  kCacheHit,
  kCompensating,
  kCompensated,
  kCompensationFailed,
};

std::string_view text(WorkflowRunState state);
std::string_view text(WorkflowNodeStatus status);

std::optional<WorkflowRunState> parse_run_state(std::string_view text);
std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text);

// A run in one of these states is left alone by cancellation: completed,
// completed_with_failures, failed, cancelled, compensated,
// compensation_failed.
bool is_finished(WorkflowRunState state);
// A node counted as done by the run-finishing and fan-in checks: completed,
// failed, skipped, cache_hit, compensated, compensation_failed.
bool is_final(WorkflowNodeStatus status);

}  // namespace tovrin::workflows
