// SPDX-License-Identifier: Apache-2.0
// The topological order: Kahn's queue with name tie-breaks (bytes as
// unsigned, a prefix first), ready nodes queued behind those already
// waiting, parallel edges counted; the per-generation cache; and the cycle
// failure of a graph container that has no order.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dag/algorithms/toposort.h"
#include "dag/graph/dag.h"

namespace tovrin::dag {
namespace {

using Edges = std::vector<std::pair<std::string, std::string>>;

// Adds the nodes in the given order before the edges that name them, sorts, and returns the names
// in topological order. It checks with EXPECT because gtest's ASSERT macros need a function
// returning void. A failed sort therefore yields an empty list, which also fails the caller's
// comparison unless the case expects no nodes.
std::vector<std::string> order_of(const std::vector<std::string>& nodes,
                                  const Edges& edges) {
  Dag dag;
  for (const std::string& n : nodes) EXPECT_TRUE(dag.add_node(n).ok());
  for (const auto& [from, to] : edges) {
    EXPECT_TRUE(dag.add_edge(from, to).ok());
  }
  auto r = dag.topological_sort();
  EXPECT_TRUE(r.ok());
  std::vector<std::string> names;
  if (!r.ok()) return names;
  for (const NodeId& id : r.value()) {
    // An id carries an index and a name. Looking the index up in the container catches a sort that
    // pairs a correct name with the wrong index.
    EXPECT_EQ(dag.graph().name(id.index), id.name);
    names.push_back(id.name);
  }
  return names;
}

TEST(DagToposort, OrderTable) {
  using V = std::vector<std::string>;
  // Worked example for the queued-ones case: a and c have no incoming edges, so the queue starts
  // as a, c. Taking a releases d behind c, and taking c releases b behind d, giving a, c, d, b. A
  // queue ordered by name throughout would give a, c, b, d instead.
  struct Case {
    const char* what;
    V nodes;
    Edges edges;
    V want;
  } cases[] = {
      {"empty", {}, {}, {}},
      {"single", {"a"}, {}, {"a"}},
      {"roots by name, not insertion", {"b", "a"}, {}, {"a", "b"}},
      {"diamond", {"a", "b", "c", "d"},
       {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}, {"a", "b", "c", "d"}},
      {"successors by name, not edge order", {"a", "b", "c"},
       {{"a", "c"}, {"a", "b"}}, {"a", "b", "c"}},
      {"ready nodes wait behind queued ones", {"a", "b", "c", "d"},
       {{"a", "d"}, {"c", "b"}}, {"a", "c", "d", "b"}},
      {"parallel edges queue the target once", {"a", "b"},
       {{"a", "b"}, {"a", "b"}}, {"a", "b"}},
      {"byte order: upper case first, no natural sort",
       {"a", "step2", "B", "step10"}, {}, {"B", "a", "step10", "step2"}},
      {"a prefix sorts first", {"ab", "a[0]", "a"}, {}, {"a", "a[0]", "ab"}},
      {"bytes compare unsigned: non-ASCII after ASCII",
       {"\xc3\xa9t\xc3\xa9", "zeta"}, {}, {"zeta", "\xc3\xa9t\xc3\xa9"}},
      {"a late root still waits for nothing", {"z", "m", "a"},
       {{"a", "m"}}, {"a", "z", "m"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order_of(c.nodes, c.edges), c.want) << c.what;
  }
}

TEST(DagToposort, CachedPerGenerationAndRecomputedAfterAChange) {
  Dag dag;
  ASSERT_TRUE(dag.add_node("b").ok());
  ASSERT_TRUE(dag.add_node("a").ok());
  auto first = dag.topological_sort();
  auto second = dag.topological_sort();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value(), second.value());
  // Equal results alone would not show caching, since a second sort gives the same order; the
  // counter does.
  EXPECT_EQ(dag.TEST_sort_computations(), 1u);

  // The new edge reverses the order from a, b to b, a, so a stale cached result would be visible
  // in the values too.
  ASSERT_TRUE(dag.add_edge("b", "a").ok());
  auto third = dag.topological_sort();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(dag.TEST_sort_computations(), 2u);
  ASSERT_EQ(third.value().size(), 2u);
  EXPECT_EQ(third.value()[0].name, "b");

  // The digit sorts before the letters, so the new root goes ahead of b.
  ASSERT_TRUE(dag.add_node("0").ok());
  auto fourth = dag.topological_sort();
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(fourth.value().front().name, "0");
  EXPECT_EQ(dag.TEST_sort_computations(), 3u);
}

TEST(DagToposort, ContainerWithACycleHasNoOrder) {
  // Only the raw container can hold a cycle; Dag refuses to build one.
  for (bool extra : {false, true}) {
    StableGraph g;
    NodeIndex a = *g.add_node("a");
    NodeIndex b = *g.add_node("b");
    // Without the extra root no node starts at in-degree zero and the queue is empty from the
    // start. With it, root is taken and a drops from two incoming edges to one, so the sort stalls
    // after making some progress.
    if (extra) {
      NodeIndex r = *g.add_node("root");
      ASSERT_TRUE(g.add_edge(r, a, {}).has_value());
    }
    ASSERT_TRUE(g.add_edge(a, b, {}).has_value());
    ASSERT_TRUE(g.add_edge(b, a, {}).has_value());
    auto r = kahn_toposort(g);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "Graph contains a cycle");
  }

  Dag dag;
  ASSERT_TRUE(dag.add_node("a").ok());
  ASSERT_TRUE(dag.add_node("b").ok());
  ASSERT_TRUE(dag.add_edge("a", "b").ok());
  // Close the cycle beneath the Dag, as a corrupt container would.
  ASSERT_TRUE(dag.TEST_graph().add_edge(1, 0, {}).has_value());
  // The edge went in past the Dag's own methods, so the caches are dropped by hand.
  dag.invalidate_caches();
  auto r = dag.topological_sort();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Cycle detected: Graph contains a cycle");
  // A sort that fails is not counted as a computation.
  EXPECT_EQ(dag.TEST_sort_computations(), 0u);
}

}  // namespace
}  // namespace tovrin::dag
