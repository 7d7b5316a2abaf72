// SPDX-License-Identifier: Apache-2.0
// PeriodicEntry: one cron-scheduled task, keyed by its unique name. Written
// by register_periodic, paused and resumed by set_periodic_enabled, moved on
// after each firing by update_periodic_schedule. SQL keeps it as a
// `periodic_tasks` row, Redis as the JSON document of its RecordDesc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace tovrin {

struct PeriodicEntry {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  std::optional<Bytes> args;    // opaque, serialised by the Python side
  std::optional<Bytes> kwargs;  // likewise
  std::string queue;
  bool enabled = true;  // false while paused
  std::optional<std::int64_t> last_run;  // absent before the first firing
  std::int64_t next_run = 0;
  std::optional<std::string> timezone;  // absent means UTC

  bool operator==(const PeriodicEntry&) const = default;
};

namespace json {
template <>
struct RecordTraits<PeriodicEntry> {
  static const RecordDesc<PeriodicEntry>& desc();
};
}  // namespace json

}  // namespace tovrin
