// SPDX-License-Identifier: Apache-2.0
// MetricEntry: one execution metric, stored by the result handler for each
// finished attempt and read back by PyQueue.get_metrics. SQL keeps it as a
// `task_metrics` row, Redis as the JSON document of its RecordDesc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace tovrin {

struct MetricEntry {
  std::string id;  // fresh UUIDv7 made by the backend
  std::string task_name;
  std::string job_id;
  std::int64_t wall_time_ns = 0;
  std::int64_t memory_bytes = 0;  // every writer stores 0
  bool succeeded = false;
  std::int64_t recorded_at = 0;
  std::optional<std::string> namespace_;

  bool operator==(const MetricEntry&) const = default;
};

namespace json {
template <>
struct RecordTraits<MetricEntry> {
  static const RecordDesc<MetricEntry>& desc();
};
}  // namespace json

}  // namespace tovrin
