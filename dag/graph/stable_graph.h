// SPDX-License-Identifier: Apache-2.0
// StableGraph: the directed multigraph beneath Dag. Nodes carry a name,
// edges an EdgeData; both are addressed by unsigned 32-bit indices that never
// change, since nothing is ever removed. The all-ones index means "none", so
// at most 4294967295 nodes and as many edges fit.
//
// Outgoing edges are kept per node in creation order and visited newest
// first: the cycle search's choice among equally short paths, and hence
// the text of a cycle error, depends on that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrin::dag {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

struct EdgeData {
  std::optional<std::string> label;
  double weight = 1.0;
};

class StableGraph {
 public:
  struct Edge {
    NodeIndex from;
    NodeIndex to;
    EdgeData data;
  };

  // nullopt when the index space is exhausted (the graph is unchanged).
  std::optional<NodeIndex> add_node(std::string name) {
    if (nodes_.size() >= index_limit_) return std::nullopt;
    nodes_.push_back(Node{std::move(name), {}});
    return static_cast<NodeIndex>(nodes_.size() - 1);
  }
  // REQUIRES: both indices exist. nullopt when the index space is exhausted.
  std::optional<EdgeIndex> add_edge(NodeIndex from, NodeIndex to,
                                    EdgeData data) {
    if (edges_.size() >= index_limit_) return std::nullopt;
    const auto index = static_cast<EdgeIndex>(edges_.size());
    edges_.push_back(Edge{from, to, std::move(data)});
    nodes_[from].out.push_back(index);
    return index;
  }

  std::uint32_t node_count() const {
    return static_cast<std::uint32_t>(nodes_.size());
  }
  std::uint32_t edge_count() const {
    return static_cast<std::uint32_t>(edges_.size());
  }
  const std::string& name(NodeIndex n) const { return nodes_[n].name; }
  const Edge& edge(EdgeIndex e) const { return edges_[e]; }

  // Calls f(edge index, target) for each outgoing edge of `n`, newest first.
  template <class F>
  void for_each_outgoing(NodeIndex n, F&& f) const {
    const std::vector<EdgeIndex>& out = nodes_[n].out;
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      f(*it, edges_[*it].to);
    }
  }
  std::size_t out_degree(NodeIndex n) const { return nodes_[n].out.size(); }

  // Lowers the index limit so tests can reach it.
  void TEST_set_index_limit(std::uint32_t limit) { index_limit_ = limit; }

 private:
  struct Node {
    std::string name;
    std::vector<EdgeIndex> out;  // creation order
  };

  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::uint32_t index_limit_ = kNoIndex;
};

}  // namespace tovrin::dag
