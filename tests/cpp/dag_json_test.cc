// SPDX-License-Identifier: Apache-2.0
// The graph JSON: the exact pretty layout, escaping of hostile names, the
// reader's acceptance rules and error texts, and the determinism that
// definition reuse depends on (write, read, rebuild, write gives the same
// bytes).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dag/graph/dag.h"
#include "dag/graph/serialization.h"

namespace tovrin::dag {
namespace {

// Returns the detail of the read error, or a marker when the document was accepted, so that a
// missing refusal fails the text comparison. The kind check does not stop the helper; the detail
// is returned either way.
std::string failure(const std::string& doc) {
  auto r = SerializableGraph::from_json(doc);
  if (r.ok()) return "<read>";
  EXPECT_TRUE(r.error().is_json());
  return r.error().detail();
}

// Empty lists stay on one line while filled ones put each element on its own lines. Absent
// payloads and labels are left out altogether, and a whole weight keeps its decimal point, 1.0.
TEST(DagJson, ExactDocuments) {
  Dag empty;
  EXPECT_EQ(empty.to_json().value(),
            "{\n  \"nodes\": [],\n  \"edges\": []\n}");

  Dag two;
  ASSERT_TRUE(two.add_node("extract").ok());
  ASSERT_TRUE(two.add_node("load").ok());
  ASSERT_TRUE(two.add_edge("extract", "load").ok());
  EXPECT_EQ(two.to_json().value(),
            "{\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"name\": \"extract\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"load\"\n"
            "    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"from\": \"extract\",\n"
            "      \"to\": \"load\",\n"
            "      \"weight\": 1.0\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(DagJson, OptionalMembersWeightsAndPayloadLayout) {
  // The payload is compact JSON text that the writer has to lay out again. Its string holds
  // braces, a comma, a colon and an escaped quote, which must come through untouched; a layout
  // step that ignored string boundaries would break lines inside it.
  SerializableGraph g{
      {{"a", RawJson{"{\"k\":[1,{}],\"e\":[],\"s\":\"x,{y}:\\\"z\"}"}},
       {"b", {}}},
      {{"a", "b", 0.1, "lbl"}, {"a", "b", 1e300, {}},
       {"a", "b", std::nan(""), {}}}};
  // Payload members are indented from the depth of the node that holds them: "k" sits at 8 spaces
  // and its items at 10. Empty objects and arrays inside the payload stay closed up, as at the top
  // level.
  EXPECT_EQ(write_graph_json(g),
            "{\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"payload\": {\n"
            "        \"k\": [\n"
            "          1,\n"
            "          {}\n"
            "        ],\n"
            "        \"e\": [],\n"
            "        \"s\": \"x,{y}:\\\"z\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\"\n"
            "    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"from\": \"a\",\n"
            "      \"to\": \"b\",\n"
            "      \"weight\": 0.1,\n"
            "      \"label\": \"lbl\"\n"
            "    },\n"
            "    {\n"
            "      \"from\": \"a\",\n"
            "      \"to\": \"b\",\n"
            "      \"weight\": 1e300\n"
            "    },\n"
            "    {\n"
            "      \"from\": \"a\",\n"
            "      \"to\": \"b\",\n"
            "      \"weight\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // A NaN weight is written as null, which the reader refuses.
  EXPECT_EQ(failure(write_graph_json(g)),
            "invalid type: null, expected f64 at line 33 column 20");
}

TEST(DagJson, HostileNamesAreEscapedAndReadBack) {
  // The last name is built with an explicit length of 5, because a plain literal conversion would
  // stop at the NUL and lose the x.
  const std::vector<std::string> names = {
      "quote\"d", "back\\slash", "tab\there", "nl\ncr\r", "bell\x07\x1b",
      "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93", "slash/ok", std::string("nul\0x", 5)};
  Dag dag;
  for (const std::string& n : names) ASSERT_TRUE(dag.add_node(n).ok());
  ASSERT_TRUE(dag.add_edge(names[0], names[1]).ok());
  const std::string doc = dag.to_json().value();
  EXPECT_NE(doc.find("\"quote\\\"d\""), std::string::npos);
  EXPECT_NE(doc.find("\"back\\\\slash\""), std::string::npos);
  EXPECT_NE(doc.find("\"tab\\there\""), std::string::npos);
  EXPECT_NE(doc.find("\"nl\\ncr\\r\""), std::string::npos);
  EXPECT_NE(doc.find("\"bell\\u0007\\u001b\""), std::string::npos);
  EXPECT_NE(doc.find("\"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93\""), std::string::npos);
  EXPECT_NE(doc.find("\"slash/ok\""), std::string::npos);
  EXPECT_NE(doc.find("\"nul\\u0000x\""), std::string::npos);

  auto back = SerializableGraph::from_json(doc);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back.value().nodes.size(), names.size());
  // Comparing by position checks two things at once: escapes decode to the original bytes, and
  // nodes come back in the order they were added.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(back.value().nodes[i].name, names[i]);
  }
  EXPECT_EQ(back.value().edges[0].from, names[0]);
  EXPECT_EQ(back.value().edges[0].to, names[1]);
}

// Besides the form the writer produces, the reader takes members in either order, objects written
// as arrays of their fields, unknown members, whole-number weights, and null for an optional
// member.
TEST(DagJson, ReaderAcceptsTheLooserForms) {
  struct Case {
    const char* doc;
    std::size_t nodes;
    std::size_t edges;
  } cases[] = {
      {"{\"nodes\":[],\"edges\":[]}\n", 0, 0},
      {" \t\r\n{\"edges\":[],\"nodes\":[]}", 0, 0},
      {"[[[\"a\", null]], []]", 1, 0},
      {"{\"nodes\":[{\"name\":\"a\",\"payload\":null},{\"name\":\"b\","
       "\"payload\":[1,{\"x\":true}],\"extra\":{\"deep\":[[]]}}],"
       "\"edges\":[{\"from\":\"a\",\"to\":\"b\",\"weight\":3,\"label\":null,"
       "\"note\":1},[\"a\",\"b\",2.5,\"l\"]],\"version\":2}",
       2, 2},
  };
  for (const Case& c : cases) {
    auto r = SerializableGraph::from_json(c.doc);
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error().message();
    EXPECT_EQ(r.value().nodes.size(), c.nodes) << c.doc;
    EXPECT_EQ(r.value().edges.size(), c.edges) << c.doc;
  }
  // The loop only compares counts, so the richest document is read again to look at its values.
  auto r = SerializableGraph::from_json(cases[3].doc);
  ASSERT_TRUE(r.ok());
  const SerializableGraph& g = r.value();
  // A null payload counts as no payload at all, unlike the array on the second node, whose source
  // text is kept as it stood.
  EXPECT_FALSE(g.nodes[0].payload.has_value());
  ASSERT_TRUE(g.nodes[1].payload.has_value());
  EXPECT_EQ(g.nodes[1].payload->text, "[1,{\"x\":true}]");
  EXPECT_EQ(g.edges[0].weight, 3.0);
  EXPECT_FALSE(g.edges[0].label.has_value());
  EXPECT_EQ(g.edges[1].weight, 2.5);
  EXPECT_EQ(g.edges[1].label, "l");
}

TEST(DagJson, ReaderRefusals) {
  // Makes a payload of 127 nested arrays for the recursion case. It starts at column 33, inside
  // three containers that are already open, so the error at column 157 falls on its 125th bracket,
  // which is level 128 of the whole document.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"{\"nodes\":[],\"edges\":[{\"from\":\"a\",\"to\":\"b\"}]}",
       "missing field `weight` at line 1 column 42"},
      {"{\"nodes\":[],\"edges\":[{\"from\":\"a\",\"to\":\"b\",\"weight\":null}]}",
       "invalid type: null, expected f64 at line 1 column 55"},
      {"{\"nodes\":[],\"edges\":[{\"from\":\"a\",\"to\":\"b\",\"weight\":\"1\"}]}",
       "invalid type: string \"1\", expected f64 at line 1 column 54"},
      {"{\"nodes\":[{\"name\":\"a\",\"name\":\"b\"}],\"edges\":[]}",
       "duplicate field `name` at line 1 column 28"},
      {"{\"nodes\":[]}", "missing field `edges` at line 1 column 12"},
      {"{\"nodes\":{},\"edges\":[]}",
       "invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"nodes\":[{\"name\":1}],\"edges\":[]}",
       "invalid type: integer `1`, expected a string at line 1 column 19"},
      {"{\"nodes\":[],\"edges\":[{\"from\":\"a\",\"to\":\"b\",\"weight\":1,"
       "\"label\":2}]}",
       "invalid type: integer `2`, expected a string at line 1 column 62"},
      {"null", "invalid type: null, expected struct SerializableGraph at line 1 "
               "column 4"},
      {"{\"nodes\":[7],\"edges\":[]}",
       "invalid type: integer `7`, expected struct SerializableNode at line 1 "
       "column 11"},
      {"[[],[[\"a\",\"b\",1.0]]]",
       "invalid length 3, expected struct SerializableEdge with 4 elements at "
       "line 1 column 18"},
      {"[[]]", "invalid length 1, expected struct SerializableGraph with 2 "
               "elements at line 1 column 4"},
      {"[[],[],[]]", "trailing characters at line 1 column 8"},
      {"{\"nodes\":[],\"edges\":[]} x", "trailing characters at line 1 column 25"},
      {"{\"nodes\":[{\"name\":\"a\",\"payload\":" + deep + "}],\"edges\":[]}",
       "recursion limit exceeded at line 1 column 157"},
  };
  // The reported columns are part of the contract. A wrong scalar is reported at its last
  // character, so null in columns 52 to 55 gives 55; a missing field at the closing brace of its
  // object; a repeated field at the end of the second key.
  for (const Case& c : cases) EXPECT_EQ(failure(c.doc), c.want) << c.doc;

  // Skipped members are not depth-limited.
  const std::string deeper = std::string(300, '[') + std::string(300, ']');
  auto r = SerializableGraph::from_json("{\"x\":" + deeper +
                                        ",\"nodes\":[],\"edges\":[]}");
  // The 300 levels under the unknown member "x" go far beyond the depth refused for a payload, yet
  // the document still reads.
  EXPECT_TRUE(r.ok());
}

// Random graphs built the way the builder builds them (each step after
// some earlier steps, some predecessors repeated) survive write, read,
// rebuild and write byte for byte, and keep their order.
TEST(DagJson, RandomGraphsRoundTripToIdenticalBytes) {
  std::mt19937 rng(20261213);
  // Whole characters: the reader refuses names that are not UTF-8.
  const std::vector<std::string> alphabet = {
      "a", "b", "\"", "\\", "\t", "\n", "\x01", "/", " ", "z", "\xc3\xa9",
      "\xe2\x9c\x93", "[", "0", "]"};
  for (int round = 0; round < 200; ++round) {
    Dag dag;
    std::vector<std::string> names;
    // Between 0 and 11 steps, so the empty graph is covered as well.
    const int steps = static_cast<int>(rng() % 12);
    for (int i = 0; i < steps; ++i) {
      // The step number and dash keep names unique. The random tail may be empty or repeat an
      // earlier one, and add_node refuses duplicates.
      std::string name = std::to_string(i) + "-";
      const int len = static_cast<int>(rng() % 6);
      for (int k = 0; k < len; ++k) name += alphabet[rng() % alphabet.size()];
      ASSERT_TRUE(dag.add_node(name).ok());
      if (!names.empty()) {
        // Draws 0 to 3 predecessors from earlier steps only, so edges always point forward and no
        // draw can close a cycle. Drawing the same predecessor twice gives parallel edges, which
        // must survive the round trip too.
        const int preds = static_cast<int>(rng() % 4);
        for (int p = 0; p < preds; ++p) {
          ASSERT_TRUE(dag.add_edge(names[rng() % names.size()], name).ok());
        }
      }
      // The name joins the list only after its edges are drawn; any sooner and a step could pick
      // itself and be refused as a self-loop.
      names.push_back(name);
    }
    const std::string first = dag.to_json().value();
    auto read = SerializableGraph::from_json(first);
    ASSERT_TRUE(read.ok()) << read.error().message();
    auto rebuilt = Dag::from_serializable(std::move(read).value());
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
    // Whole documents are compared as text, so a change in node order, edge order, number format
    // or escaping fails the round.
    EXPECT_EQ(rebuilt.value().to_json().value(), first) << "round " << round;
    // The document does not store the sorted order, so it is compared separately: the rebuilt
    // graph has to arrive at the same sequence by itself.
    EXPECT_EQ(rebuilt.value().topological_sort().value(),
              dag.topological_sort().value());
  }
}

}  // namespace
}  // namespace tovrin::dag
