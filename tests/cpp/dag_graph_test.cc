// SPDX-License-Identifier: Apache-2.0
// Dag construction: the cycle search and its message (which path it names
// depends on the newest-edge-first search order), the order of the checks,
// refusals that leave the graph exactly as it was, and rebuilding from the
// exchange form.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dag/graph/dag.h"

namespace tovrin::dag {
namespace {

using Edges = std::vector<std::pair<std::string, std::string>>;

// Nodes go in before edges because add_edge refuses a name the graph does not know. Failures are
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, so a bad
// step does not stop the build.
Dag build(const std::vector<std::string>& nodes, const Edges& edges) {
  Dag dag;
  for (const std::string& n : nodes) EXPECT_TRUE(dag.add_node(n).ok()) << n;
  for (const auto& [from, to] : edges) {
    EXPECT_TRUE(dag.add_edge(from, to).ok()) << from << " -> " << to;
  }
  return dag;
}

// Gives the error text for a refused edge, or a marker that matches no real message, so an edge
// accepted by mistake shows up as a plain text mismatch. In that case the edge also stays in the
// dag and affects later calls.
std::string refusal(Dag& dag, const std::string& from, const std::string& to) {
  DagStatus s = dag.add_edge(from, to);
  return s.ok() ? "<added>" : s.error().display();
}

TEST(DagGraph, CycleMessagesNameThePathFromTargetToSource) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes;
    Edges edges;
    std::string from, to;
    std::string want;
  } cases[] = {
      {"self-loop", {"a"}, {}, "a", "a",
       "Cycle detected: Edge a -> a would create a cycle: a"},
      {"two-cycle", {"a", "b"}, {{"a", "b"}}, "b", "a",
       "Cycle detected: Edge b -> a would create a cycle: a -> b"},
      {"chain", {"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}, "c", "a",
       "Cycle detected: Edge c -> a would create a cycle: a -> b -> c"},
      // Both a-b-d and a-c-d are shortest; the search leaves a through its
      // newest edge (a -> c) first.
      {"diamond, newest edge first",
       {"a", "b", "c", "d"},
       {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}},
       "d", "a",
       "Cycle detected: Edge d -> a would create a cycle: a -> c -> d"},
      {"diamond, edges the other way round",
       {"a", "b", "c", "d"},
       {{"a", "c"}, {"a", "b"}, {"c", "d"}, {"b", "d"}},
       "d", "a",
       "Cycle detected: Edge d -> a would create a cycle: a -> b -> d"},
      {"shortest path wins over a longer newer one",
       {"a", "b", "c", "d"},
       {{"a", "d"}, {"a", "b"}, {"b", "c"}, {"c", "d"}},
       "d", "a",
       "Cycle detected: Edge d -> a would create a cycle: a -> d"},
      {"hostile names",
       {"x \"1\"", "y\\2"}, {{"x \"1\"", "y\\2"}}, "y\\2", "x \"1\"",
       "Cycle detected: Edge y\\2 -> x \"1\" would create a cycle: x \"1\" -> "
       "y\\2"},
  };
  // Each case needs its own graph, because the named path depends on the order in which edges were
  // inserted. In the "longer newer one" case the search meets a -> b before a -> d, yet d is one
  // step from a directly and three steps by way of b and c, so the message names a -> d.
  for (const Case& c : cases) {
    Dag dag = build(c.nodes, c.edges);
    EXPECT_EQ(refusal(dag, c.from, c.to), c.want) << c.what;
  }
}

// With only x in the graph, each call isolates one rule: p is named although q is missing too, and
// an unknown target or source is named when the other end exists.
TEST(DagGraph, MissingNodesAreReportedFromFirstAndBeforeCycles) {
  Dag dag = build({"x"}, {});
  EXPECT_EQ(refusal(dag, "p", "q"), "Node not found: p");
  EXPECT_EQ(refusal(dag, "x", "y"), "Node not found: y");
  EXPECT_EQ(refusal(dag, "y", "x"), "Node not found: y");
  // This edge is both a self-loop and between unknown names. The lookup error has to win, since a
  // cycle message would name a node that does not exist.
  EXPECT_EQ(refusal(dag, "z", "z"), "Node not found: z");
  DagResult<NodeIndex> missing = dag.node_index("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), DagError::Kind::kNodeNotFound);
  EXPECT_EQ(missing.error().text(), "nope");
}

// Takes a snapshot of the observable state, provokes one refusal of each sort, then compares. An
// early write in add_node or add_edge, made before the checks are complete, would show up in one
// of the counts.
TEST(DagGraph, RefusalsLeaveCountsGenerationAndCachedOrderUnchanged) {
  Dag dag = build({"b", "a", "c"}, {{"a", "b"}, {"b", "c"}});
  // Sorting before the refusals fills the cache. Without this call the last check could not tell a
  // kept order from one computed for the first time.
  auto before = dag.topological_sort();
  ASSERT_TRUE(before.ok());
  const std::uint64_t generation = dag.generation();
  const std::uint64_t computed = dag.TEST_sort_computations();

  EXPECT_EQ(dag.add_node("a").error().display(), "Duplicate node: a");
  EXPECT_EQ(refusal(dag, "c", "a"),
            "Cycle detected: Edge c -> a would create a cycle: a -> b -> c");
  EXPECT_EQ(refusal(dag, "c", "c"),
            "Cycle detected: Edge c -> c would create a cycle: c");
  EXPECT_EQ(refusal(dag, "a", "zz"), "Node not found: zz");

  EXPECT_EQ(dag.graph().node_count(), 3u);
  EXPECT_EQ(dag.graph().edge_count(), 2u);
  EXPECT_EQ(dag.generation(), generation);
  auto after = dag.topological_sort();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value(), before.value());
  // Equal orders alone would not prove that the cache survived, because a fresh sort could give
  // the same result. The unchanged computation count shows that the second call did no new sort.
  EXPECT_EQ(dag.TEST_sort_computations(), computed);
}

// Ids count up from 0 in insertion order. A second a -> b edge is stored beside the first instead
// of replacing or merging with it, so edge 0 keeps the default weight 1.0 and no label while edge
// 1 holds 2.5 and "second".
TEST(DagGraph, ParallelEdgesDefaultsAndIds) {
  Dag dag;
  DagResult<NodeRef> a = dag.add_node("a");
  DagResult<NodeRef> b = dag.add_node("b");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().id, 0u);
  EXPECT_EQ(b.value().id, 1u);
  EXPECT_EQ(*b.value().name, "b");
  ASSERT_TRUE(dag.add_edge("a", "b").ok());
  ASSERT_TRUE(dag.add_edge("a", "b", 2.5, "second").ok());
  ASSERT_EQ(dag.graph().edge_count(), 2u);
  EXPECT_EQ(dag.graph().edge(0).data.weight, 1.0);
  EXPECT_FALSE(dag.graph().edge(0).data.label.has_value());
  EXPECT_EQ(dag.graph().edge(1).data.weight, 2.5);
  EXPECT_EQ(dag.graph().edge(1).data.label, "second");
  EXPECT_EQ(dag.generation(), 4u);  // two nodes, two edges
}

// The lowered limit lets the test reach the end of the index space with a handful of items. It
// applies to nodes and edges separately: two of each fit, and the third of each is refused.
TEST(DagGraph, ExhaustedIndexSpaceIsAnErrorNotAWrap) {
  Dag dag;
  dag.TEST_graph().TEST_set_index_limit(2);
  ASSERT_TRUE(dag.add_node("a").ok());
  ASSERT_TRUE(dag.add_node("b").ok());
  DagResult<NodeRef> third = dag.add_node("c");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind(), DagError::Kind::kGraph);
  // The refused name was not registered: it is still free.
  EXPECT_FALSE(dag.node_index("c").ok());
  ASSERT_TRUE(dag.add_edge("a", "b").ok());
  ASSERT_TRUE(dag.add_edge("a", "b").ok());
  // Both endpoints exist and the same edge was accepted twice before, so neither a missing node
  // nor a cycle can explain this refusal; the edge limit is the only cause left.
  EXPECT_EQ(dag.add_edge("a", "b").error().kind(), DagError::Kind::kGraph);
  EXPECT_EQ(dag.graph().edge_count(), 2u);
}

TEST(DagGraph, FromSerializableAddsAllNodesThenEdgesInOrder) {
  struct Case {
    const char* what;
    SerializableGraph graph;
    std::string want;  // empty: builds
  } cases[] = {
      {"edge before its node in the list",
       {{{"b", {}}, {"a", {}}}, {{"a", "b", 1.0, {}}}}, ""},
      {"cycle refused at the closing edge",
       {{{"a", {}}, {"b", {}}}, {{"a", "b", 1.0, {}}, {"b", "a", 1.0, {}}}},
       "Cycle detected: Edge b -> a would create a cycle: a -> b"},
      {"duplicate node", {{{"a", {}}, {"a", {}}}, {}}, "Duplicate node: a"},
      {"unknown endpoint",
       {{{"a", {}}}, {{"a", "ghost", 1.0, {}}}}, "Node not found: ghost"},
  };
  // The loop variable is a non-const reference because from_serializable is handed the graph by
  // move. The texts in what and want are separate members and stay usable afterwards.
  for (Case& c : cases) {
    DagResult<Dag> r = Dag::from_serializable(std::move(c.graph));
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().display(), c.want) << c.what;
    }
  }
}

// Of the exchange form, a rebuilt Dag gives back the edge weight and label but not the payload on
// node a. Code that needs payloads must keep the SerializableGraph itself.
TEST(DagGraph, RebuildKeepsWeightsAndLabelsButDropsPayloads) {
  SerializableGraph g{{{"a", RawJson{"{\"k\":1}"}}, {"b", {}}},
                      {{"a", "b", 0.25, "why"}}};
  DagResult<Dag> r = Dag::from_serializable(std::move(g));
  ASSERT_TRUE(r.ok());
  SerializableGraph back = r.value().to_serializable();
  ASSERT_EQ(back.nodes.size(), 2u);
  EXPECT_FALSE(back.nodes[0].payload.has_value());
  ASSERT_EQ(back.edges.size(), 1u);
  // Exact comparison works here because 0.25 has an exact binary form.
  EXPECT_EQ(back.edges[0].weight, 0.25);
  EXPECT_EQ(back.edges[0].label, "why");
}

// Shortest distance from a to b by plain BFS over an edge list (-1: none).
int distance(const std::vector<std::vector<int>>& out, int a, int b) {
  // The value -1 serves both as "not reached yet" and as the final answer for unreachable nodes,
  // so no separate visited set is needed.
  std::vector<int> dist(out.size(), -1);
  std::deque<int> queue{a};
  dist[a] = 0;
  while (!queue.empty()) {
    int v = queue.front();
    queue.pop_front();
    for (int t : out[v]) {
      // A node gets its distance once, on first contact. The queue hands out nodes in order of
      // distance, so that first value is the shortest; parallel edges list a target twice but
      // queue it once.
      if (dist[t] < 0) {
        dist[t] = dist[v] + 1;
        queue.push_back(t);
      }
    }
  }
  return dist[b];
}

// Random edge insertions against a brute-force model: an edge is refused
// exactly when it would close a cycle, the named path is a real path of
// the graph from the target to the source and a shortest one, and the
// final order puts every edge forward.
TEST(DagGraph, RandomInsertionsAgreeWithAReachabilityModel) {
  // The fixed seed makes each run draw the same graphs, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 100; ++round) {
    const int n = 2 + static_cast<int>(rng() % 9);
    Dag dag;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(dag.add_node(std::to_string(i)).ok());
    std::vector<std::vector<int>> out(n);
    // Three attempts per node on at most ten nodes make repeated pairs, self-loops and closing
    // edges common, so both outcomes get exercised.
    for (int k = 0; k < 3 * n; ++k) {
      const int a = static_cast<int>(rng() % n);
      const int b = static_cast<int>(rng() % n);
      // Measures the way back from b to a in the model before the real graph is touched. A new
      // edge a -> b closes a cycle exactly when such a way exists; a self-loop counts as a path of
      // length 0.
      const int back = a == b ? 0 : distance(out, b, a);
      DagStatus s = dag.add_edge(std::to_string(a), std::to_string(b));
      if (back < 0) {
        ASSERT_TRUE(s.ok()) << s.error().display();
        // The model grows only when the graph accepted the edge, which keeps the two in step for
        // later attempts.
        out[a].push_back(b);
        continue;
      }
      ASSERT_FALSE(s.ok()) << a << " -> " << b;
      // The arguments are the source and target of the refused edge, while the returned path runs
      // from target to source. Casting the numbers to indices works because node "i" was the i-th
      // one added, counting from 0.
      auto path = dag.find_path(static_cast<NodeIndex>(a),
                                static_cast<NodeIndex>(b));
      ASSERT_TRUE(path.has_value());
      // A path of length 2 visits 3 nodes, hence the extra one; a self-loop has length 0 and names
      // a single node.
      ASSERT_EQ(path->size(), static_cast<std::size_t>(back) + 1);
      EXPECT_EQ(path->front(), static_cast<NodeIndex>(b));
      EXPECT_EQ(path->back(), static_cast<NodeIndex>(a));
      std::string joined;
      for (std::size_t i = 0; i < path->size(); ++i) {
        if (i + 1 < path->size()) {
          const auto& succ = out[(*path)[i]];
          EXPECT_NE(std::find(succ.begin(), succ.end(),
                              static_cast<int>((*path)[i + 1])),
                    succ.end());
        }
        joined += (i ? " -> " : "") + std::to_string((*path)[i]);
      }
      EXPECT_EQ(s.error().display(),
                "Cycle detected: Edge " + std::to_string(a) + " -> " +
                    std::to_string(b) + " would create a cycle: " + joined);
    }
    auto order = dag.topological_sort();
    ASSERT_TRUE(order.ok());
    // Inverts the sorted order: position[v] is the place of node v, so an edge can be checked with
    // one comparison instead of a search.
    std::vector<int> position(n);
    for (std::size_t i = 0; i < order.value().size(); ++i) {
      position[order.value()[i].index] = static_cast<int>(i);
    }
    for (int a = 0; a < n; ++a) {
      for (int b : out[a]) EXPECT_LT(position[a], position[b]);
    }
  }
}

// The errors are built directly, without a graph, to pin their wording. The graph kind puts its
// prefix in front of whatever detail it is given.
TEST(DagError, DisplayTexts) {
  EXPECT_EQ(DagError::edge_not_found("a", "b").display(),
            "Edge not found: a -> b");
  EXPECT_EQ(DagError::stale_node_ref("n").display(),
            "Stale node reference: n (the node was removed or replaced after "
            "the ref was created)");
  EXPECT_EQ(DagError::graph("JSON serialization failed: x").display(),
            "Graph error: JSON serialization failed: x");
}

}  // namespace
}  // namespace tovrin::dag
