// SPDX-License-Identifier: Apache-2.0
// DeadJobEntry: one job moved to the dead-letter store, carrying what is
// needed to enqueue it again. SQL keeps it as a `dead_letter` row (whose
// extra `topic` and `subscription_name` columns the record does not carry),
// Redis as the JSON document described by its RecordDesc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace tovrin {

struct DeadJobEntry {
  std::string id;  // fresh UUIDv7 made at the move
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  std::optional<std::string> error;
  std::int32_t retry_count = 0;
  std::int64_t failed_at = 0;
  std::optional<std::string> metadata;  // supplied by the caller of the move
  std::optional<std::string> notes;
  std::int32_t priority = 0;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  std::int32_t dlq_retry_count = 0;  // "__dlq_retry_count" of the job
  bool shed = false;                 // moved by overload shedding
  std::optional<std::string> origin_job_id;
  std::optional<std::string> job_metadata;  // the job's own metadata

  bool operator==(const DeadJobEntry&) const = default;
};

namespace json {
template <>
struct RecordTraits<DeadJobEntry> {
  static const RecordDesc<DeadJobEntry>& desc();
};
}  // namespace json

}  // namespace tovrin
