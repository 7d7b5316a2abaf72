// SPDX-License-Identifier: Apache-2.0
// TopicMode texts and the JSON form of TopicEntry. `mode` is read as any
// string: decoding does not compare it with the known words.

#include "core/records/topic.h"

namespace tovrin {

std::string_view topic_mode_text(TopicMode mode) {
  return mode == TopicMode::kLog ? "log" : "fanout";
}

std::string_view topic_mode_display(TopicMode mode) {
  return mode == TopicMode::kLog ? "Log" : "Fanout";
}

std::optional<TopicMode> topic_mode_from_text(std::string_view text) {
  if (text == "fanout") return TopicMode::kFanout;
  if (text == "log") return TopicMode::kLog;
  return std::nullopt;
}

namespace json {

const RecordDesc<TopicEntry>& RecordTraits<TopicEntry>::desc() {
  using E = TopicEntry;
  static const RecordDesc<E> kDesc{
      "struct TopicEntry",
      "struct TopicEntry with 3 elements",
      {
          field<&E::mode>("mode"),
          field<&E::retention_ms>("retention_ms"),
          field<&E::created_at>("created_at"),
      }};
  return kDesc;
}

}  // namespace json
}  // namespace tovrin
