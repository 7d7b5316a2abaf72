// SPDX-License-Identifier: Apache-2.0
// Topic modes and the declared-topic record. A mode is stored in its text
// form ("fanout", "log") and shown in messages by its display text
// ("Fanout", "Log"). TopicEntry carries a declared topic without its name,
// which is the key it is stored under (a `topics` row, or a Redis document).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace tovrin {

enum class TopicMode : std::uint8_t {
  kFanout = 0,  // the default mode of a subscription
  kLog = 1,
};

// "fanout" or "log": the stored and Python-facing form.
std::string_view topic_mode_text(TopicMode mode);
// "Fanout" or "Log": for messages only, never stored.
std::string_view topic_mode_display(TopicMode mode);
// Exact, case-sensitive match of the two text forms; anything else is none.
std::optional<TopicMode> topic_mode_from_text(std::string_view text);

struct TopicEntry {
  std::string mode = "log";  // text form; every writer writes "log"
  std::optional<std::int64_t> retention_ms;  // backlog bound; none = unbounded
  std::int64_t created_at = 0;  // kept when the topic is declared again

  bool operator==(const TopicEntry&) const = default;
};

namespace json {
template <>
struct RecordTraits<TopicEntry> {
  static const RecordDesc<TopicEntry>& desc();
};
}  // namespace json

}  // namespace tovrin
