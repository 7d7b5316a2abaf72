// SPDX-License-Identifier: Apache-2.0
// Kahn's topological order with a first-in first-out queue. Ties are broken
// by name order (bytes compared as unsigned, a prefix first): the roots are
// queued in name order, and the targets a node releases are taken in name
// order, but a node that becomes ready waits behind every node already
// queued, whatever its name. Submission creates rows and enqueues jobs in
// this order, so it is observable and must not change.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "dag/graph/stable_graph.h"

namespace tovrin::dag {

inline constexpr std::string_view kGraphHasCycle = "Graph contains a cycle";

// The node indices in order, or the text "Graph contains a cycle".
std::variant<std::vector<NodeIndex>, std::string> kahn_toposort(
    const StableGraph& graph);

}  // namespace tovrin::dag
