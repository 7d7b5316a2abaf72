// SPDX-License-Identifier: Apache-2.0
// The workflow storage's own errors. Each becomes a core error of the plain
// kind, whose message is the text alone, so it reaches Python unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace tovrin::workflows {

// "workflow run not found: {run}"
CoreError run_not_found(std::string_view run_id);
// "node '{node}' not found in workflow run {run}"
CoreError node_not_found(std::string_view run_id, std::string_view node_name);
// "invalid step_metadata: {message}"
CoreError invalid_step_metadata(std::string_view message);

// For node setters: an UPDATE that changed no row means no such node (in
// this namespace).
Status check_node_updated(std::uint64_t rows_changed, std::string_view run_id,
                          std::string_view node_name);

}  // namespace tovrin::workflows
