// SPDX-License-Identifier: Apache-2.0
// StepDoc: one recorded durable step of a job as the Redis backend stores it.
// Unlike the other records, the step's result travels as a base64 string
// (standard alphabet, canonical padding), not as an array of byte values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace tovrin {

struct StepDoc {
  std::string step_key;
  std::string kind = "run";  // "run" or "sleep"; read as any string
  std::optional<Bytes> result;  // must be present as a key, may be null
  std::optional<std::int64_t> wake_at;  // set for sleeps only

  // Exactly "sleep" is a sleep; every other kind is a run step.
  bool is_sleep() const { return kind == "sleep"; }

  bool operator==(const StepDoc&) const = default;
};

namespace json {
template <>
struct RecordTraits<StepDoc> {
  static const RecordDesc<StepDoc>& desc();
};
}  // namespace json

}  // namespace tovrin
