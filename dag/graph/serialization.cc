// SPDX-License-Identifier: Apache-2.0
// The graph JSON: record descriptions for the strict reader, and the pretty
// writer with its fixed layout.
//
// Layout: two-space indent; a non-empty object or array opens at the end of
// its line, each member on a line of its own one level deeper, "," at the
// end of every member but the last, the closing bracket on its own line at
// the opening line's indent; an empty list is "[]"; a member is its quoted
// key, ": " and the value; no newline after the final "}".
#include "dag/graph/serialization.h"

#include <cmath>

namespace tovrin::dag {

namespace {

void indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void key(std::string& out, int level, std::string_view name) {
  indent(out, level);
  json::append_quoted(out, name);
  out.append(": ");
}

// Re-lays a compact JSON value (as read_raw_value keeps it) in the pretty
// layout at `level`. Only brackets, commas and colons outside strings move.
void append_pretty_value(std::string& out, std::string_view compact,
                         int level) {
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() &&
            (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          indent(out, ++level);
        }
        break;
      case '}':
      case ']':
        indent(out, --level);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        indent(out, level);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
}

void append_weight(std::string& out, double weight) {
  if (!std::isfinite(weight)) {
    out.append("null");
    return;
  }
  out.append(json::format_float(weight));
}

template <class T, class F>
void append_list(std::string& out, std::string_view name,
                 const std::vector<T>& items, F write_item) {
  key(out, 1, name);
  if (items.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    indent(out, 2);
    out.push_back('{');
    write_item(items[i]);
    indent(out, 2);
    out.push_back('}');
  }
  indent(out, 1);
  out.push_back(']');
}

}  // namespace

std::string write_graph_json(const SerializableGraph& graph) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  append_list(out, "nodes", graph.nodes, [&out](const SerializableNode& n) {
    key(out, 3, "name");
    json::append_quoted(out, n.name);
    if (n.payload) {
      out.push_back(',');
      key(out, 3, "payload");
      append_pretty_value(out, n.payload->text, 3);
    }
  });
  out.push_back(',');
  append_list(out, "edges", graph.edges, [&out](const SerializableEdge& e) {
    key(out, 3, "from");
    json::append_quoted(out, e.from);
    out.push_back(',');
    key(out, 3, "to");
    json::append_quoted(out, e.to);
    out.push_back(',');
    key(out, 3, "weight");
    append_weight(out, e.weight);
    if (e.label) {
      out.push_back(',');
      key(out, 3, "label");
      json::append_quoted(out, *e.label);
    }
  });
  indent(out, 0);
  out.push_back('}');
  return out;
}

Result<SerializableGraph> SerializableGraph::from_json(std::string_view text) {
  return json::decode<SerializableGraph>(text);
}

}  // namespace tovrin::dag

namespace tovrin::json {

using dag::SerializableEdge;
using dag::SerializableGraph;
using dag::SerializableNode;

const RecordDesc<SerializableNode>& RecordTraits<SerializableNode>::desc() {
  static const RecordDesc<SerializableNode> d{
      "struct SerializableNode",
      "struct SerializableNode with 2 elements",
      {
          field<&SerializableNode::name>("name"),
          field<&SerializableNode::payload>("payload"),
      }};
  return d;
}

const RecordDesc<SerializableEdge>& RecordTraits<SerializableEdge>::desc() {
  static const RecordDesc<SerializableEdge> d{
      "struct SerializableEdge",
      "struct SerializableEdge with 4 elements",
      {
          field<&SerializableEdge::from>("from"),
          field<&SerializableEdge::to>("to"),
          field<&SerializableEdge::weight>("weight"),
          field<&SerializableEdge::label>("label"),
      }};
  return d;
}

const RecordDesc<SerializableGraph>& RecordTraits<SerializableGraph>::desc() {
  static const RecordDesc<SerializableGraph> d{
      "struct SerializableGraph",
      "struct SerializableGraph with 2 elements",
      {
          field<&SerializableGraph::nodes>("nodes"),
          field<&SerializableGraph::edges>("edges"),
      }};
  return d;
}

}  // namespace tovrin::json
