// SPDX-License-Identifier: Apache-2.0
// Texts of run states and node statuses, in declaration order.
#include "workflows/states.h"

#include <array>

namespace tovrin::workflows {

namespace {

// The position of a text is the numeric value of its enumerator: kFailed is 5 and entry 5 is
// "failed". A new state needs its text at the same place, or the later ones shift.
constexpr std::array<std::string_view, 10> kRunStateTexts = {
    "pending",   "running",      "paused",      "completed",
    "completed_with_failures",   "failed",      "cancelled",
    "compensating", "compensated", "compensation_failed",
};

// Not interchangeable with the run table: "completed" is entry 2 here and entry 3 there.
constexpr std::array<std::string_view, 10> kNodeStatusTexts = {
    "pending",      "running",     "completed",
    "failed",       "skipped",     "waiting_approval",
    "cache_hit",    "compensating", "compensated",
    "compensation_failed",
};

template <class E, std::size_t N>
std::optional<E> parse_text(const std::array<std::string_view, N>& texts,
                            std::string_view text) {
  // The index of the match is cast straight to the enum, which relies on enumerators that count up
  // from 0 without gaps.
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view text(WorkflowRunState state) {
  // There is no range check, so `state` must be a declared enumerator.
  return kRunStateTexts[static_cast<std::size_t>(state)];
}

std::string_view text(WorkflowNodeStatus status) {
  return kNodeStatusTexts[static_cast<std::size_t>(status)];
}

std::optional<WorkflowRunState> parse_run_state(std::string_view text) {
  return parse_text<WorkflowRunState>(kRunStateTexts, text);
}

std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text) {
  return parse_text<WorkflowNodeStatus>(kNodeStatusTexts, text);
}

// Pending, running, paused and compensating runs are unfinished.
bool is_finished(WorkflowRunState state) {
  switch (state) {
    case WorkflowRunState::kCompleted:
    case WorkflowRunState::kCompletedWithFailures:
    case WorkflowRunState::kFailed:
    case WorkflowRunState::kCancelled:
    case WorkflowRunState::kCompensated:
    case WorkflowRunState::kCompensationFailed:
      return true;
    // A state added to the enum counts as unfinished until it is listed above.
    default:
      return false;
  }
}

// Waiting for approval and compensating both count as open, so a node in either keeps its run from
// being judged as ended.
bool is_final(WorkflowNodeStatus status) {
  switch (status) {
    case WorkflowNodeStatus::kCompleted:
    case WorkflowNodeStatus::kFailed:
    case WorkflowNodeStatus::kSkipped:
    case WorkflowNodeStatus::kCacheHit:
    case WorkflowNodeStatus::kCompensated:
    case WorkflowNodeStatus::kCompensationFailed:
      return true;
    default:
      return false;
  }
}

}  // namespace tovrin::workflows
