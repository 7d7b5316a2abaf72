// SPDX-License-Identifier: Apache-2.0
// Dag construction: nodes, edges, the cycle search and its message, cache
// invalidation, and rebuilding a Dag from its exchange form.
#include "dag/graph/dag.h"

#include <algorithm>
#include <deque>

namespace tovrin::dag {

namespace {

// Adds named nodes and weighted edges, resolving names through name_to_index_ before graph_ is
// changed. add_edge inserts only after find_path has shown that the target does not already reach
// the source, which keeps the graph acyclic. Both insertions end in invalidate_caches, so a stored
// order is not served for a changed graph. from_serializable replays its input through the same
// two calls and so meets the same checks.
DagError index_space_exhausted(std::string_view what) {
  return DagError::graph(std::string("the graph holds the maximum number of ") +
                         std::string(what));
}

}  // namespace

Dag::Dag() : cache_(std::make_unique<Cache>()) {}

DagResult<NodeRef> Dag::add_node(std::string name) {
  if (name_to_index_.find(std::string_view(name)) != name_to_index_.end()) {
    return DagError::duplicate_node(std::move(name));
  }
  // Passes a copy, since name is still needed for both maps and the returned NodeRef. The maps are
  // filled only after the graph accepts the node, so a refusal leaves no name pointing at a
  // missing index.
  std::optional<NodeIndex> index = graph_.add_node(name);
  if (!index) return index_space_exhausted("nodes");
  const std::uint64_t id = next_id_++;
  name_to_index_.emplace(name, *index);
  name_to_id_.emplace(name, id);
  invalidate_caches();
  return NodeRef{std::make_shared<const std::string>(std::move(name)), id};
}

DagResult<NodeIndex> Dag::node_index(std::string_view name) const {
  auto it = name_to_index_.find(name);
  if (it == name_to_index_.end()) {
    return DagError::node_not_found(std::string(name));
  }
  return static_cast<NodeIndex>(it->second);
}

std::string Dag::cycle_text(std::string_view from, std::string_view to,
                            const std::vector<NodeIndex>& path) const {
  std::string text = "Edge ";
  text.append(from).append(" -> ").append(to).append(
      " would create a cycle: ");
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) text.append(" -> ");
    text.append(graph_.name(path[i]));
  }
  return text;
}

DagStatus Dag::add_edge(std::string_view from, std::string_view to,
                        std::optional<double> weight,
                        std::optional<std::string> label) {
  DagResult<NodeIndex> from_index = node_index(from);
  if (!from_index.ok()) return std::move(from_index).error();
  DagResult<NodeIndex> to_index = node_index(to);
  if (!to_index.ok()) return std::move(to_index).error();
  // The new edge closes a cycle exactly when `to` already reaches `from`. With a -> b and b -> c
  // present, adding c -> a searches from a and finds a, b, c, so the message ends in "a -> b ->
  // c".
  if (auto path = find_path(from_index.value(), to_index.value())) {
    return DagError::cycle_detected(cycle_text(from, to, *path));
  }
  if (!graph_.add_edge(from_index.value(), to_index.value(),
                       EdgeData{std::move(label), weight.value_or(1.0)})) {
    return index_space_exhausted("edges");
  }
  invalidate_caches();
  return Unit{};
}

std::optional<std::vector<NodeIndex>> Dag::find_path(NodeIndex from,
                                                     NodeIndex to) const {
  if (from == to) return std::vector<NodeIndex>{from};
  // Indexed by node: the node a reached node was reached from (kNoIndex
  // while unvisited; `to` marks itself).
  std::vector<NodeIndex> reached_from(graph_.node_count(), kNoIndex);
  std::deque<NodeIndex> queue;
  // Marking the start with itself keeps it from being queued a second time.
  reached_from[to] = to;
  queue.push_back(to);
  while (!queue.empty()) {
    const NodeIndex current = queue.front();
    queue.pop_front();
    bool found = false;
    graph_.for_each_outgoing(current, [&](EdgeIndex, NodeIndex target) {
      // for_each_outgoing cannot be stopped early, so once the goal is found the remaining calls
      // do nothing.
      if (found) return;
      if (target == from) {
        found = true;
        return;
      }
      // The first visit wins. Breadth-first order makes that the shortest way to the node, so a
      // later edge must not overwrite the entry.
      if (reached_from[target] == kNoIndex) {
        reached_from[target] = current;
        queue.push_back(target);
      }
    });
    if (found) {
      // `from` never gets an entry in reached_from, so its predecessor, current, is added by hand.
      // The walk then follows entries back to `to`, which gives the path in reverse.
      std::vector<NodeIndex> path{from, current};
      while (path.back() != to) path.push_back(reached_from[path.back()]);
      std::reverse(path.begin(), path.end());
      return path;
    }
  }
  return std::nullopt;
}

void Dag::invalidate_caches() {
  ++generation_;
  MutexLock lock(cache_->mu);
  cache_->topological_order.reset();
}

DagResult<Dag> Dag::from_serializable(SerializableGraph graph) {
  Dag dag;
  for (SerializableNode& node : graph.nodes) {
    DagResult<NodeRef> added = dag.add_node(std::move(node.name));
    if (!added.ok()) return std::move(added).error();
  }
  // Edges come after all nodes because add_edge looks up both endpoints by name.
  for (SerializableEdge& edge : graph.edges) {
    DagStatus added = dag.add_edge(edge.from, edge.to, edge.weight,
                                   std::move(edge.label));
    if (!added.ok()) return std::move(added).error();
  }
  return dag;
}

SerializableGraph Dag::to_serializable() const {
  SerializableGraph out;
  out.nodes.reserve(graph_.node_count());
  // Index order is insertion order, so rebuilding a Dag from this output gives nodes and edges the
  // same indices, and with them the same visiting order.
  for (NodeIndex n = 0; n < graph_.node_count(); ++n) {
    out.nodes.push_back(SerializableNode{graph_.name(n), std::nullopt});
  }
  out.edges.reserve(graph_.edge_count());
  for (EdgeIndex e = 0; e < graph_.edge_count(); ++e) {
    const StableGraph::Edge& edge = graph_.edge(e);
    out.edges.push_back(SerializableEdge{graph_.name(edge.from),
                                         graph_.name(edge.to), edge.data.weight,
                                         edge.data.label});
  }
  return out;
}

DagResult<std::string> Dag::to_json() const {
  // Writing into memory cannot fail; DagError::graph("JSON serialization
  // failed: ...") is kept for a writer that could.
  return write_graph_json(to_serializable());
}

}  // namespace tovrin::dag
