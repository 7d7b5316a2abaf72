// SPDX-License-Identifier: Apache-2.0
// LogEntry: one log line written for a task (PyQueue.write_task_log and the
// worker's task_log frames). SQL keeps it as a `task_logs` row, Redis as the
// JSON document described by its RecordDesc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace tovrin {

struct LogEntry {
  std::string id;  // fresh UUIDv7 made by the backend
  std::string job_id;
  std::string task_name;
  std::string level;  // free text, as the writer gave it
  std::string message;
  std::optional<std::string> extra;
  std::int64_t logged_at = 0;
  std::optional<std::string> namespace_;

  bool operator==(const LogEntry&) const = default;
};

namespace json {
template <>
struct RecordTraits<LogEntry> {
  static const RecordDesc<LogEntry>& desc();
};
}  // namespace json

}  // namespace tovrin
