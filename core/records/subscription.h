// SPDX-License-Identifier: Apache-2.0
// SubEntry: one subscription of a topic, unique by (topic, name). SQL keeps
// it as a `topic_subscriptions` row, Redis as the JSON document of its
// RecordDesc. Only the exact mode text "log" makes a log subscription; any
// other text is fan-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace tovrin {

struct SubEntry {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = true;   // false while paused
  bool durable = true;  // false: belongs to owner_worker_id, reaped with it
  std::optional<std::string> owner_worker_id;
  std::int64_t created_at = 0;
  // Job options of the subscriber task; a publish's own values win.
  std::optional<std::int32_t> priority;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::string mode = "fanout";  // text form of the TopicMode
  std::optional<std::string> cursor;  // last acknowledged message id (log)

  bool is_log() const { return mode == "log"; }

  bool operator==(const SubEntry&) const = default;
};

namespace json {
template <>
struct RecordTraits<SubEntry> {
  static const RecordDesc<SubEntry>& desc();
};
}  // namespace json

}  // namespace tovrin
