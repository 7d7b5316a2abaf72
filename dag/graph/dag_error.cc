// SPDX-License-Identifier: Apache-2.0
// Display texts of DagError.
#include "dag/graph/dag_error.h"

namespace tovrin::dag {

// Puts the fixed prefix of the error's kind before the carried text. Only kEdgeNotFound also shows
// second_, as in "Edge not found: a -> b".
std::string DagError::display() const {
  switch (kind_) {
    case Kind::kCycleDetected:
      return "Cycle detected: " + text_;
    case Kind::kNodeNotFound:
      return "Node not found: " + text_;
    case Kind::kDuplicateNode:
      return "Duplicate node: " + text_;
    case Kind::kEdgeNotFound:
      return "Edge not found: " + text_ + " -> " + second_;
    case Kind::kStaleNodeRef:
      return "Stale node reference: " + text_ +
             " (the node was removed or replaced after the ref was created)";
    case Kind::kGraph:
      return "Graph error: " + text_;
  }
  // Reached only if kind_ holds none of the named values.
  return text_;
}

}  // namespace tovrin::dag
