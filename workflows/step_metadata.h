// SPDX-License-Identifier: Apache-2.0
// StepMetadata: the options of one workflow step, and the step-metadata
// JSON document, a compact object from step name to step. The builder writes
// it, submission parses it before anything is stored, and a definition keeps
// it. The order of the step members follows the map and means nothing: a
// reader matches steps by name, and two maps compare equal whatever their
// order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/json.h"
#include "core/result.h"

namespace tovrin::workflows {

// Fields in their declared order, which is the order of the JSON members
// and of the positional (array) form.
struct StepMetadata {
  std::string task_name;
  std::optional<std::string> queue;
  std::optional<std::string> args_template;
  std::optional<std::string> kwargs_template;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::int32_t> priority;
  std::optional<std::string> fan_out;
  std::optional<std::string> fan_in;
  std::optional<std::string> condition;
  std::optional<std::string> gate;
  std::optional<std::string> sub_workflow;
  std::optional<std::string> compensate;
  std::optional<std::string> cache;

  // All fourteen fields equal; absent equals only absent.
  bool operator==(const StepMetadata&) const = default;
};

using StepMetadataMap = std::unordered_map<std::string, StepMetadata>;

// Appends one step's object: "task_name" first, then each present field in
// declared order; an absent field is left out, never written as null.
void write_step_metadata(json::Writer& w, const StepMetadata& step);

// The whole document, compact, steps in the map's iteration order; "{}" for
// an empty map.
std::string serialize_step_metadata(const StepMetadataMap& steps);

// Reads a document. A step name given twice keeps the later step; unknown
// step members are skipped; null means absent. The error is the JSON
// reader's (a kJson CoreError whose detail() carries the position).
Result<StepMetadataMap> deserialize_step_metadata_map(std::string_view text);

// deserialize_step_metadata_map with the failure turned into the plain error
// "invalid step_metadata: invalid JSON: <reader message>".
Result<StepMetadataMap> parse_step_metadata_json(std::string_view text);

// Same entries under the same names, in any order.
bool step_metadata_map_eq(const StepMetadataMap& a, const StepMetadataMap& b);

}  // namespace tovrin::workflows

namespace tovrin::json {

template <>
struct RecordTraits<workflows::StepMetadata> {
  static const RecordDesc<workflows::StepMetadata>& desc();
};

}  // namespace tovrin::json
