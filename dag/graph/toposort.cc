// SPDX-License-Identifier: Apache-2.0
// Dag::topological_sort: Kahn's order turned into NodeIds, computed once per
// generation of the graph and then served from the cache as a copy. The
// computation runs without the cache lock, so two callers on an unchanged
// graph may both compute; they store equal lists.
#include <variant>

#include "dag/algorithms/toposort.h"
#include "dag/graph/dag.h"

namespace tovrin::dag {

DagResult<std::vector<NodeId>> Dag::topological_sort() const {
  {
    MutexLock lock(cache_->mu);
    if (cache_->generation == generation_ && cache_->topological_order) {
      return *cache_->topological_order;
    }
  }
  auto computed = kahn_toposort(graph_);
  if (auto* text = std::get_if<std::string>(&computed)) {
    return DagError::cycle_detected(std::move(*text));
  }
  const auto& indices = std::get<std::vector<NodeIndex>>(computed);
  std::vector<NodeId> order;
  order.reserve(indices.size());
  for (NodeIndex n : indices) order.push_back(NodeId{graph_.name(n), n});
  MutexLock lock(cache_->mu);
  cache_->generation = generation_;
  cache_->topological_order = order;
  ++cache_->computations;
  return order;
}

std::uint64_t Dag::TEST_sort_computations() const {
  MutexLock lock(cache_->mu);
  return cache_->computations;
}

}  // namespace tovrin::dag
