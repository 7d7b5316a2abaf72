// SPDX-License-Identifier: Apache-2.0
// Dag: a graph of uniquely named steps that is acyclic at every moment.
// Each edge insertion first searches for the path the new edge would close
// into a cycle and refuses the edge with a message naming that path. The
// builder grows one Dag step by step; a definition load rebuilds one from its
// SerializableGraph and asks for the topological order.
//
// A Dag has one owner and is changed only through exclusive access; the
// topological order is cached per generation behind its own mutex, so that
// it can be computed and stored through a const Dag.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/thread_annotations.h"
#include "dag/graph/dag_error.h"
#include "dag/graph/serialization.h"
#include "dag/graph/stable_graph.h"

namespace tovrin::dag {

// The result of add_node; callers in this system discard it.
struct NodeRef {
  std::shared_ptr<const std::string> name;
  std::uint64_t id;
};

// One entry of a topological order.
struct NodeId {
  std::string name;
  NodeIndex index;
  bool operator==(const NodeId&) const = default;
};

class Dag {
 public:
  Dag();
  Dag(Dag&&) noexcept = default;
  Dag& operator=(Dag&&) noexcept = default;

  // Fails with DuplicateNode when the name is taken (graph unchanged).
  DagResult<NodeRef> add_node(std::string name);
  // Fails with NodeNotFound carrying the name.
  DagResult<NodeIndex> node_index(std::string_view name) const;
  // Checks, in order: the from node exists, the to node exists, the edge
  // closes no cycle (self-loops included). Any failure leaves the graph as
  // it was. A weight left out is 1.0; parallel edges are separate edges.
  DagStatus add_edge(std::string_view from, std::string_view to,
                     std::optional<double> weight = std::nullopt,
                     std::optional<std::string> label = std::nullopt);
  // A shortest path from `to` to `from` (both included), the one that a
  // breadth-first search leaving each node by its newest edge first meets;
  // [from] when they are the same node; nullopt when there is none.
  std::optional<std::vector<NodeIndex>> find_path(NodeIndex from,
                                                  NodeIndex to) const;
  // Bumps the generation and drops the cached order.
  void invalidate_caches();

  // All nodes (payloads dropped), then all edges, in list order; the first
  // error met ends the build.
  static DagResult<Dag> from_serializable(SerializableGraph graph);

  // Kahn's order with name tie-breaks (algorithms/toposort.h), cached until
  // the graph next changes. Fails with CycleDetected "Graph contains a cycle"
  // only for a graph that has no order.
  DagResult<std::vector<NodeId>> topological_sort() const;

  // Copies of all names, weights and labels: nodes and edges in index order.
  SerializableGraph to_serializable() const;
  // The pretty JSON document of to_serializable().
  DagResult<std::string> to_json() const;

  const StableGraph& graph() const { return graph_; }
  std::uint64_t generation() const { return generation_; }

  // How many times the order was computed rather than served from the cache.
  std::uint64_t TEST_sort_computations() const;
  StableGraph& TEST_graph() { return graph_; }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };
  using NameMap =
      std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>>;

  struct Cache {
    mutable Mutex mu;
    std::uint64_t generation GUARDED_BY(mu) = 0;
    std::optional<std::vector<NodeId>> topological_order GUARDED_BY(mu);
    std::uint64_t computations GUARDED_BY(mu) = 0;
  };

  std::string cycle_text(std::string_view from, std::string_view to,
                         const std::vector<NodeIndex>& path) const;

  StableGraph graph_;
  NameMap name_to_index_;
  NameMap name_to_id_;
  std::uint64_t next_id_ = 0;
  std::uint64_t generation_ = 0;
  // Behind a pointer so that a Dag can move (a mutex cannot).
  std::unique_ptr<Cache> cache_;
};

}  // namespace tovrin::dag
