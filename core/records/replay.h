// SPDX-License-Identifier: Apache-2.0
// ReplayHistoryEntry: one replay of a job, stored by PyQueue.replay_job and
// read by get_replay_history. SQL keeps it as a `replay_history` row, Redis
// as the JSON document of its RecordDesc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace tovrin {

struct ReplayHistoryEntry {
  std::string id;  // fresh UUIDv7 made by the backend
  std::string original_job_id;
  std::string replay_job_id;
  std::int64_t replayed_at = 0;
  std::optional<Bytes> original_result;  // empty bytes stay distinct from none
  std::optional<Bytes> replay_result;    // stored absent, never filled
  std::optional<std::string> original_error;
  std::optional<std::string> replay_error;  // stored absent, never filled

  bool operator==(const ReplayHistoryEntry&) const = default;
};

namespace json {
template <>
struct RecordTraits<ReplayHistoryEntry> {
  static const RecordDesc<ReplayHistoryEntry>& desc();
};
}  // namespace json

}  // namespace tovrin
