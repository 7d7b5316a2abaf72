// SPDX-License-Identifier: Apache-2.0
// Texts of the workflow storage's errors.
#include "workflows/workflow_error.h"

#include <string>

namespace tovrin::workflows {

// Builds plain core errors for missing runs, missing nodes and bad step metadata, and turns a node
// setter's changed-row count into a status.
CoreError run_not_found(std::string_view run_id) {
  return CoreError::plain("workflow run not found: " + std::string(run_id));
}

CoreError node_not_found(std::string_view run_id, std::string_view node_name) {
  return CoreError::plain("node '" + std::string(node_name) +
                          "' not found in workflow run " + std::string(run_id));
}

CoreError invalid_step_metadata(std::string_view message) {
  return CoreError::plain("invalid step_metadata: " + std::string(message));
}

Status check_node_updated(std::uint64_t rows_changed, std::string_view run_id,
                          std::string_view node_name) {
  // Any non-zero count passes: 1 gives ok, while 0 gives the node_not_found error naming both node
  // and run.
  if (rows_changed != 0) return ok_status();
  return node_not_found(run_id, node_name);
}

}  // namespace tovrin::workflows
