// SPDX-License-Identifier: Apache-2.0
// Kahn's algorithm over StableGraph.
#include "dag/algorithms/toposort.h"

#include <algorithm>
#include <deque>

namespace tovrin::dag {

// Counts the edges entering each node, queues the nodes that have none, then takes nodes from the
// front and lowers the count of each target. A target is queued when its count reaches zero. Nodes
// on a cycle, or behind one, never reach zero, so a short order means a cycle.
std::variant<std::vector<NodeIndex>, std::string> kahn_toposort(
    const StableGraph& graph) {
  const std::uint32_t n = graph.node_count();
  // std::string's operator< compares bytes as unsigned chars, prefix first.
  const auto by_name = [&graph](NodeIndex a, NodeIndex b) {
    return graph.name(a) < graph.name(b);
  };

  std::vector<std::uint32_t> in_degree(n, 0);
  for (NodeIndex v = 0; v < n; ++v) {
    graph.for_each_outgoing(v, [&](EdgeIndex, NodeIndex target) {
      ++in_degree[target];
    });
  }

  std::vector<NodeIndex> roots;
  for (NodeIndex v = 0; v < n; ++v) {
    if (in_degree[v] == 0) roots.push_back(v);
  }
  std::sort(roots.begin(), roots.end(), by_name);
  std::deque<NodeIndex> queue(roots.begin(), roots.end());

  std::vector<NodeIndex> order;
  order.reserve(n);
  std::vector<NodeIndex> targets;
  while (!queue.empty()) {
    const NodeIndex v = queue.front();
    queue.pop_front();
    order.push_back(v);
    targets.clear();
    graph.for_each_outgoing(
        v, [&](EdgeIndex, NodeIndex target) { targets.push_back(target); });
    std::sort(targets.begin(), targets.end(), by_name);
    // Parallel edges list a target once per edge, just as in_degree counted it: two edges a -> b
    // take b from 2 to 0 and queue it once.
    for (NodeIndex t : targets) {
      if (--in_degree[t] == 0) queue.push_back(t);
    }
  }
  if (order.size() != n) return std::string(kGraphHasCycle);
  return order;
}

}  // namespace tovrin::dag
