// SPDX-License-Identifier: Apache-2.0
// Retention windows of the history tables, and the report of the windows in
// force that the elected cleaner publishes under the setting
// "retention:effective:<namespace>" ("default" without a namespace). How the
// windows are chosen and applied belongs to the scheduler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace tovrin {

// One optional window (ms) per history table; absent means not purged by
// age. All five absent turns retention off. No sign is imposed.
struct RetentionConfig {
  std::optional<std::int64_t> archived_jobs_ttl_ms;
  std::optional<std::int64_t> dead_letter_ttl_ms;
  std::optional<std::int64_t> task_logs_ttl_ms;
  std::optional<std::int64_t> task_metrics_ttl_ms;
  std::optional<std::int64_t> job_errors_ttl_ms;

  bool empty() const {
    return !archived_jobs_ttl_ms && !dead_letter_ttl_ms && !task_logs_ttl_ms &&
           !task_metrics_ttl_ms && !job_errors_ttl_ms;
  }

  bool operator==(const RetentionConfig&) const = default;
};

struct EffectiveRetention {
  bool enabled = false;    // at least one window in force
  bool defaulted = false;  // recommended defaults (no retention, no result TTL)
  std::string namespace_;  // "default" for a queue without a namespace
  std::int64_t reported_at = 0;
  RetentionConfig windows;

  bool operator==(const EffectiveRetention&) const = default;
};

inline constexpr std::string_view kEffectiveRetentionKeyPrefix =
    "retention:effective:";
inline constexpr std::string_view kDefaultNamespaceName = "default";

// The report's namespace text: the namespace, or "default" without one.
std::string retention_namespace(const std::optional<std::string>& ns);
// The settings key the report is stored under.
std::string effective_retention_key(const std::optional<std::string>& ns);

namespace json {
template <>
struct RecordTraits<RetentionConfig> {
  static const RecordDesc<RetentionConfig>& desc();
};
template <>
struct RecordTraits<EffectiveRetention> {
  static const RecordDesc<EffectiveRetention>& desc();
};
}  // namespace json

}  // namespace tovrin
